// audit.cpp: the audit trail's lines and where they go.
#include "audit/audit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "respond/respond.h"

// Writes one line of space-separated key=value pairs for each audited event, to the system log or
// standard error as VELLUMGATE_AUDIT chooses, or nowhere when it is unset or empty. audit_request
// or audit_terminal sets, in file-scope values, whose events follow; every later event takes its
// account, force and origin from them, so they are set before any event is recorded. Each event
// function fills an Event and hands it to record, which reads the trail again, writes the who
// pairs, then the event's pairs in a fixed order.
enum Trail { TRAIL_OFF, TRAIL_SYSTEM_LOG, TRAIL_STDERR, TRAIL_UNCONFIGURED };

// Read from the environment on every call, not cached; any other non-empty value is
// TRAIL_UNCONFIGURED.
static Trail trail(void) {
  const char *value = getenv("VELLUMGATE_AUDIT");
  if (!value || !value[0]) return TRAIL_OFF;
  if (strcmp(value, PLAT_SYSTEM_LOG) == 0) return TRAIL_SYSTEM_LOG;
  if (strcmp(value, "stderr") == 0) return TRAIL_STDERR;
  return TRAIL_UNCONFIGURED;
}

// An unset trail counts as configured: only a value naming no known trail gives 0.
int audit_configured(void) { return trail() != TRAIL_UNCONFIGURED; }

// Whose events these are.
static const char *subject_name = "";
static int subject_force = 0;
static int from_terminal = 0;

void audit_request(const char *name, int force) {
  // The pointer is kept, not copied, so `name` must stay valid for every later event.
  subject_name = name;
  subject_force = force;
}

void audit_terminal(const char *name, int force) {
  audit_request(name, force);
  // Nothing resets this: every later event names the local user in place of the web client's
  // address and port.
  from_terminal = 1;
}

// ---- One line ---------------------------------------------------------------

// Every value escaped takes 4 bytes a byte at most, plus quotes and "...";
// twelve keys fit with room to spare.
struct Line {
  char text[16384];
  size_t len;
};

static void put(Line *l, const char *bytes, size_t n) {
  // The check leaves room for the terminating NUL written after each copy.
  VG_ASSERT(l->len + n < sizeof l->text);
  memcpy(l->text + l->len, bytes, n);
  l->len += n;
  l->text[l->len] = '\0';
}

static void put_str(Line *l, const char *s) { put(l, s, strlen(s)); }

static int bare_byte(unsigned char c) {
  // `c` is tested first because strchr would match the set's own terminator for a zero byte.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && strchr("-._:/@,+", c));
}

// One byte of a quoted value.
static void put_quoted_byte(Line *l, unsigned char c) {
  char esc[8];
  // The longest escape is four bytes, e.g. byte 0xc3 becomes \xc3, which the Line size is built
  // on.
  if (c == '"' || c == '\\') snprintf(esc, sizeof esc, "\\%c", c);
  else if (c == '\n') snprintf(esc, sizeof esc, "\\n");
  else if (c == '\r') snprintf(esc, sizeof esc, "\\r");
  else if (c == '\t') snprintf(esc, sizeof esc, "\\t");
  else if (c < 0x20 || c >= 0x7f) snprintf(esc, sizeof esc, "\\x%02x", c);
  else snprintf(esc, sizeof esc, "%c", c);
  put_str(l, esc);
}

// " key=value": bare when it can be, else quoted; null is absent ("-").
static void pair(Line *l, const char *key, const char *value) {
  if (l->len) put(l, " ", 1);
  put_str(l, key);
  put(l, "=", 1);
  // A null value is a bare "-", so a real value "-" is always quoted, as key="-", to stay apart
  // from it.
  if (!value) return put(l, "-", 1);
  size_t n = strlen(value);
  // An empty value, or one longer than AUDIT_VALUE_MAX, is quoted; past the limit only its first
  // AUDIT_VALUE_MAX bytes are kept, then "...".
  int bare = n > 0 && n <= AUDIT_VALUE_MAX && strcmp(value, "-") != 0;
  for (size_t i = 0; bare && i < n; i++) bare = bare_byte((unsigned char)value[i]);
  if (bare) return put(l, value, n);
  put(l, "\"", 1);
  for (size_t i = 0; i < n && i < AUDIT_VALUE_MAX; i++) put_quoted_byte(l, (unsigned char)value[i]);
  if (n > AUDIT_VALUE_MAX) put_str(l, "...");
  put(l, "\"", 1);
}

// The pairs that say who: origin, then the client or the user.
static void who(Line *l) {
  if (from_terminal) {
    char user[256], uid[24];
    long long id = -1;
    plat_user(user, sizeof user, &id);
    pair(l, "origin", "terminal");
    pair(l, "user", user[0] ? user : nullptr);
    snprintf(uid, sizeof uid, "%lld", id);
    // The uid pair is written only when plat_user left an id of 0 or more; the -1 start marks
    // none.
    if (id >= 0) pair(l, "uid", uid);
    return;
  }
  pair(l, "origin", "web");
  const char *addr = getenv("REMOTE_ADDR");
  const char *port = getenv("REMOTE_PORT");
  // A pair for an unset or empty variable is left out rather than written as "-".
  if (addr && addr[0]) pair(l, "client", addr);
  if (port && port[0]) pair(l, "port", port);
}

struct Event {
  const char *account;  // as sent; "" is the default account
  const char *action;
  const char *outcome;
  const char *force;
  const char *github_user;
  const char *code;
  const char *carrier;
  int severity;
};

static void record(const Event *e) {
  Trail t = trail();
  // Both TRAIL_OFF and TRAIL_UNCONFIGURED write nothing.
  if (t != TRAIL_SYSTEM_LOG && t != TRAIL_STDERR) return;
  Line l;
  l.len = 0;
  l.text[0] = '\0';
  who(&l);
  // The default account, "", is written as "-".
  pair(&l, "account", e->account[0] ? e->account : nullptr);
  pair(&l, "action", e->action);
  pair(&l, "outcome", e->outcome);
  if (e->force) pair(&l, "force", e->force);
  // Null leaves the key out; "" writes github_user=-.
  if (e->github_user) pair(&l, "github_user", e->github_user[0] ? e->github_user : nullptr);
  if (e->code) pair(&l, "code", e->code);
  if (e->carrier) pair(&l, "carrier", e->carrier);
  if (t == TRAIL_SYSTEM_LOG) plat_system_log(e->severity, l.text);
  else plat_stderr_line(l.text);
}

// ---- The events -------------------------------------------------------------

void audit_gate(int unconfigured, const char *name, unsigned carriers) {
  // All three words with their commas, "header,bearer,pwd", take 18 bytes with the NUL, inside 32.
  char tried[32] = "";
  static const char *const WORDS[] = {"header", "bearer", "pwd"};
  for (unsigned i = 0; i < 3; i++) {
    // Bit 0 is header, bit 1 bearer, bit 2 pwd: carriers 5 gives "header,pwd", and 0 gives "none".
    if (!(carriers & (1u << i))) continue;
    if (tried[0]) strcat(tried, ",");
    strcat(tried, WORDS[i]);
  }
  Event e = {name, "gate", "refused", nullptr, nullptr, nullptr, tried[0] ? tried : "none", PLAT_LOG_WARNING};
  if (unconfigured) {
    e.outcome = "unconfigured";
    e.code = ERR_GATE_UNCONFIGURED;
    e.carrier = nullptr;  // nothing was compared
  }
  record(&e);
}

void audit_start(const char *code) {
  Event e = {subject_name, "start", code ? "failed" : "started", subject_force ? "yes" : "no", nullptr, code, nullptr,
             PLAT_LOG_INFO};
  record(&e);
}

void audit_login_end(const char *code, const char *github_user) {
  // Two device-flow codes get outcomes of their own; every other code is "failed".
  const char *outcome = !code                                 ? "done"
                        : strcmp(code, "access_denied") == 0 ? "denied"
                        : strcmp(code, "expired_token") == 0 ? "expired"
                                                              : "failed";
  // github_user is set only for a done login, "" when none was given, so the line then shows
  // github_user=-.
  Event e = {subject_name, "poll", outcome, nullptr, code ? nullptr : (github_user ? github_user : ""), code, nullptr,
             PLAT_LOG_INFO};
  record(&e);
}

void audit_cancel(const char *code) {
  Event e = {subject_name, "cancel", code ? "failed" : "cancelled", nullptr, nullptr, code, nullptr, PLAT_LOG_INFO};
  record(&e);
}

void audit_refresh(const char *code) {
  Event e = {subject_name, "refresh", code ? "failed" : "refreshed", nullptr, nullptr, code, nullptr, PLAT_LOG_INFO};
  record(&e);
}
