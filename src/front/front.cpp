// front.cpp: run modes, the node password gate, parameters and dispatch.
#include "front/front.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/actions.h"
#include "audit/audit.h"
#include "base/text.h"
#include "commands/commands.h"
#include "files/files.h"
#include "jsonscan/jsonscan.h"
#include "page/page.h"
#include "platform/platform.h"
#include "respond/respond.h"

// ---- Query string -----------------------------------------------------------

// 1 when the pair at `p` has the key `key` followed by one of `after`
// (the NUL always counts as an end).
static int pair_has_key(const char *p, const char *key, size_t key_len, const char *after) {
  if (strncmp(p, key, key_len) != 0) return 0;
  char c = p[key_len];
  return c == '\0' || strchr(after, c) != nullptr;
}

// The start of the pair after the one at `p`, or null when none is left.
static const char *next_pair(const char *p) {
  const char *amp = strchr(p, '&');
  return (amp && amp[1]) ? amp + 1 : nullptr;
}

int query_has(const char *query, const char *key) {
  if (!query || !query[0]) return 0;
  size_t key_len = strlen(key);
  for (const char *p = query; p; p = next_pair(p))
    if (pair_has_key(p, key, key_len, "=&")) return 1;
  return 0;
}

// The value of the first `key=` pair, whole: its start, with its length in
// `len`; null when there is none.
static const char *query_value(const char *query, const char *key, size_t *len) {
  if (!query || !query[0]) return nullptr;
  size_t key_len = strlen(key);
  for (const char *p = query; p; p = next_pair(p)) {
    if (strncmp(p, key, key_len) != 0 || p[key_len] != '=') continue;
    const char *value = p + key_len + 1;
    *len = strcspn(value, "&");
    return value;
  }
  return nullptr;
}

int get_query_val(const char *query, const char *key, char *out, size_t size) {
  out[0] = '\0';
  size_t n = 0;
  const char *value = query_value(query, key, &n);
  if (!value) return 0;
  if (n > size - 1) n = utf8_cut_len(value, size - 1);
  memcpy(out, value, n);
  out[n] = '\0';
  return 1;
}

int percent_decode(const char *value, size_t n, int plus_is_blank, char *out, size_t size) {
  VG_ASSERT(size >= 1);
  out[0] = '\0';
  size_t len = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)value[i];
    if (c == '%') {
      int hi = i + 2 < n ? hex_value((unsigned char)value[i + 1]) : -1;
      int lo = hi >= 0 ? hex_value((unsigned char)value[i + 2]) : -1;
      // A "%" without two hex digits, or an escaped NUL, is no encoding of a
      // password (no environment value holds a NUL).
      if (lo < 0 || (hi | lo) == 0) {
        out[0] = '\0';
        return 0;
      }
      c = (unsigned char)(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      c = ' ';
    }
    if (len + 1 >= size) {  // too long to hold whole
      out[0] = '\0';
      return 0;
    }
    out[len++] = (char)c;
  }
  out[len] = '\0';
  return 1;
}

// ---- Parameters -------------------------------------------------------------

int force_flag(const char *value) { return value[0] && strchr("1ytT", value[0]) != nullptr; }

// ---- Gate -------------------------------------------------------------------

int secret_equal(const char *given, const char *secret) {
  size_t given_len = strlen(given);
  size_t secret_len = strlen(secret);
  // Walk the whole secret whatever `given` holds, so the time taken says
  // nothing about where the two first differ.
  unsigned diff = (given_len != secret_len);
  for (size_t i = 0; i < secret_len; i++) {
    unsigned char g = (unsigned char)given[i < given_len ? i : 0];
    diff |= (unsigned)(g ^ (unsigned char)secret[i]);
  }
  return diff == 0;
}

static const char *bearer_token(const char *value) {
  while (*value == ' ') value++;
  if (plat_prefix_nocase(value, "Bearer ", 7)) {
    value += 7;
    while (*value == ' ') value++;
  }
  return value;
}

// The pwd parameter, compared whole as it stands and decoded: a client
// writes a password that holds "@ # & + % / =" or a blank percent-encoded,
// a blank as "+" in a form's encoding and as "%20" elsewhere, where a "+"
// may also stand for itself. Nothing is cut, so only the password itself
// passes, whatever its length. Every form is compared whatever the others
// gave, so the time taken says nothing about which one matched.
static int pwd_passes(const char *query, const char *secret) {
  size_t n = 0;
  const char *value = query_value(query, "pwd", &n);
  if (!value) return 0;
  // Room for the value as it stands and its two decodings, none longer.
  char *room = (char *)malloc(3 * (n + 1));
  if (!room) {
    note_no_memory();  // never opens the gate; the answer says why
    return 0;
  }
  char *raw = room, *form = room + n + 1, *plain = room + 2 * (n + 1);
  memcpy(raw, value, n);
  raw[n] = '\0';
  int form_ok = percent_decode(value, n, 1, form, n + 1);
  int plain_ok = percent_decode(value, n, 0, plain, n + 1);
  int pass = secret_equal(raw, secret);
  pass |= form_ok & secret_equal(form, secret);
  pass |= plain_ok & secret_equal(plain, secret);
  free(room);
  return pass;
}

// The content of the node password file, which stays in a static buffer
// for the run.
static char file_secret[PASSWORD_FILE_MAX + 1];

// The node password in `*secret`, null for none; 0 when BOT_PASSWORD_FILE
// is named but gives no usable password, with why in `*fault`.
static int gate_secret(const char **secret, PasswordFile *fault) {
  *secret = getenv("BOT_PASSWORD");
  if (*secret && (*secret)[0]) return 1;
  *secret = nullptr;
  const char *path = getenv("BOT_PASSWORD_FILE");
  if (!path || !path[0]) return 1;
  *fault = password_from_file(path, file_secret);
  if (*fault != PASSWORD_USABLE) return 0;
  *secret = file_secret;
  return 1;
}

int gate_check(PasswordFile *fault) {
  const char *secret;
  if (!gate_secret(&secret, fault)) return GATE_UNCONFIGURED;
  if (!secret) return GATE_PASSED;
  const char *header = getenv("HTTP_X_BOT_PASSWORD");
  if (header && secret_equal(header, secret)) return GATE_PASSED;
  const char *auth = getenv("HTTP_AUTHORIZATION");
  if (auth && secret_equal(bearer_token(auth), secret)) return GATE_PASSED;
  return pwd_passes(getenv("QUERY_STRING"), secret) ? GATE_PASSED : GATE_REFUSED;
}

// ---- Accept header ----------------------------------------------------------

// How well one media range of an Accept header fits a type: 3 for the type
// itself, 2 for "major/*", 1 for "*/*", 0 for no fit.
static int range_fit(const char *range, size_t n, const char *type) {
  size_t type_len = strlen(type);
  size_t major_len = strchr(type, '/') + 1 - type;  // "text/" of "text/html"
  if (n == type_len && plat_prefix_nocase(range, type, n)) return 3;
  if (n == major_len + 1 && plat_prefix_nocase(range, type, major_len) && range[major_len] == '*') return 2;
  return (n == 3 && memcmp(range, "*/*", 3) == 0) ? 1 : 0;
}

// The q parameter among a range's parameters (`p` up to `end`), in
// thousandths: 1000 when there is none, -1 when it is no number from 0 to 1.
static int range_quality(const char *p, const char *end) {
  while (p < end) {
    const char *semi = (const char *)memchr(p, ';', (size_t)(end - p));
    if (!semi) return 1000;
    p = semi + 1;
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (end - p < 2 || (*p != 'q' && *p != 'Q') || p[1] != '=') continue;
    const char *v = p + 2;
    const char *v_end = v;
    while (v_end < end && *v_end != ';' && *v_end != ' ' && *v_end != '\t') v_end++;
    if (v == v_end || (*v != '0' && *v != '1')) return -1;
    int q = (*v - '0') * 1000;
    if (v + 1 < v_end && v[1] != '.') return -1;
    int scale = 100;
    for (const char *d = v + 2; d < v_end; d++, scale /= 10) {
      if (*d < '0' || *d > '9' || scale == 0) return -1;
      q += (*d - '0') * scale;
    }
    return q <= 1000 ? q : -1;
  }
  return 1000;
}

// The quality the header gives `type`: that of the range that fits it
// best (the highest among equally good fits); 0 when none fits.
static int accept_quality(const char *accept, const char *type) {
  int best_fit = 0, quality = 0;
  for (const char *p = accept; *p;) {
    const char *end = p + strcspn(p, ",");
    const char *range = p;
    while (range < end && (*range == ' ' || *range == '\t')) range++;
    size_t n = 0;
    while (range + n < end && !strchr(" \t;", range[n])) n++;
    int fit = range_fit(range, n, type);
    int q = fit ? range_quality(range + n, end) : -1;
    if (q >= 0 && (fit > best_fit || (fit == best_fit && q > quality))) {
      best_fit = fit;
      quality = q;
    }
    p = *end ? end + 1 : end;
  }
  return quality;
}

int accept_prefers_html(const char *accept) {
  if (!accept) return 0;
  int html = accept_quality(accept, "text/html");
  return html > 0 && html > accept_quality(accept, "application/json");
}

int wants_html_refusal(const char *query, const char *accept) {
  return !query_has(query, "action") && !query_has(query, "format") && accept_prefers_html(accept);
}

// A request the gate did not pass, in the audit trail: the account it
// named, as sent, and which carriers it tried, never what they held.
static void audit_refusal(int gate) {
  const char *query = getenv("QUERY_STRING");
  // One byte past what the trail writes of a value, so that it marks a cut.
  char name[AUDIT_VALUE_MAX + 2];
  get_query_val(query, "name", name, sizeof name);
  size_t n = 0;
  unsigned carriers = (getenv("HTTP_X_BOT_PASSWORD") ? AUDIT_HEADER : 0) |
                      (getenv("HTTP_AUTHORIZATION") ? AUDIT_BEARER : 0) |
                      (query_value(query, "pwd", &n) ? AUDIT_PWD : 0);
  audit_gate(gate == GATE_UNCONFIGURED, name, carriers);
}

// The 503 answer of a gate that BOT_PASSWORD_FILE shut: why, in the words
// the doctor uses, never the path or the content.
static int unconfigured_answer(PasswordFile fault) {
  char detail[192];
  snprintf(detail, sizeof detail,
           "BOT_PASSWORD_FILE names no usable node password (the file %s); every request is refused until it does",
           password_file_fault(fault));
  emit_error(503, "Service Unavailable", ERR_GATE_UNCONFIGURED, detail);
  return 1;
}

// ---- Request body -------------------------------------------------------------

inline constexpr size_t BODY_MAX = 1 << 20;

size_t body_length(const char *content_length, const char *transfer_encoding, size_t cap) {
  if (!content_length || !content_length[0]) return transfer_encoding && transfer_encoding[0] ? cap : 0;
  size_t n = 0;
  for (const char *p = content_length; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    if (n < cap) n = n * 10 + (size_t)(*p - '0');
  }
  return n < cap ? n : cap;
}

void drain_request_body(void) {
  size_t left = body_length(getenv("CONTENT_LENGTH"), getenv("HTTP_TRANSFER_ENCODING"), BODY_MAX);
  char sink[16384];
  while (left > 0) {
    long got = plat_read_input(sink, left < sizeof sink ? left : sizeof sink);
    if (got <= 0) return;  // the body ended early, or cannot be read
    left -= (size_t)got;
  }
}

// ---- Dispatch ---------------------------------------------------------------

// One row says all there is about an action: its name, its handler, and
// whether it reads min_valid (which the front then checks).
struct Route {
  const char *action;
  int (*handler)(const Request *req);
  int reads_min_valid;
};

static const Route ROUTES[] = {
    {"", action_status, 0},          {"status", action_status, 0},   {"start", action_start, 0},
    {"poll", action_poll, 0},        {"cancel", action_cancel, 0},   {"refresh", action_refresh, 0},
    {"accounts", action_accounts, 0}, {"metrics", action_metrics, 0}, {"health", action_health, 1},
};

static const Route *find_route(const char *action) {
  for (const Route &r : ROUTES)
    if (strcmp(r.action, action) == 0) return &r;
  return nullptr;
}

int min_valid_value(const char *query, int64_t *seconds) {
  *seconds = 0;
  if (!query_has(query, "min_valid")) return 1;
  size_t n = 0;
  const char *value = query_value(query, "min_valid", &n);
  if (!value || n == 0 || n > MIN_VALID_DIGITS) return 0;
  int64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (value[i] < '0' || value[i] > '9') return 0;
    v = v * 10 + (value[i] - '0');
  }
  *seconds = v;
  return 1;
}

static int dispatch(const char *query, const char *action, Request *req) {
  const Route *route = find_route(action);
  if (!route) {
    emit_error(404, "Not Found", ERR_UNKNOWN_ACTION, action);
    return 1;
  }
  if (route->reads_min_valid && !min_valid_value(query, &req->min_valid)) {
    emit_error(400, "Bad Request", ERR_BAD_MIN_VALID, "min_valid is a whole number of seconds: 1 to 15 digits");
    return 1;
  }
  return route->handler(req);
}

static const char DISCOVERY[] = "{\"name\":\"copilot\",\"desc\":\"Copilot login\"}";
static const char VERSION_LINE[] = "vellumgate " VG_VERSION;

// The first argument, when it is the caller's to select a run mode with;
// else null. A CGI request whose query string is set, not empty and holds
// no "=" is in CGI's old search form, whose words some web servers (Apache)
// pass as the program's arguments: those are the client's, so "?--meta"
// selects nothing and meets the gate like any request.
static const char *mode_argument(int argc, char **argv) {
  const char *query = getenv("QUERY_STRING");
  if (query && query[0] && !strchr(query, '=')) return nullptr;
  return argc > 1 ? argv[1] : nullptr;
}

// 1 when the program runs inside a web request: every web front sets one of
// these (the hub sets QUERY_STRING), and none is set at a terminal.
static int inside_request(void) {
  return getenv("QUERY_STRING") || getenv("REQUEST_METHOD") || getenv("GATEWAY_INTERFACE");
}

// What the command line asks for. Inside a request arguments name no
// command, so a request is answered whatever its arguments are; outside
// one, no argument is a usage error (a person at a terminal), never an
// answer to a request no one made.
enum Selected { SELECT_REQUEST, SELECT_META, SELECT_VERSION, SELECT_COMMAND };

static Selected argv_selects(int argc, char **argv) {
  const char *arg = mode_argument(argc, argv);
  if ((arg && strcmp(arg, "--meta") == 0) || getenv("DV_PLUGIN_META")) return SELECT_META;
  if (arg && (strcmp(arg, "--version") == 0 || strcmp(arg, "-v") == 0)) return SELECT_VERSION;
  if (!inside_request()) return SELECT_COMMAND;
  return SELECT_REQUEST;
}

int front_main(int argc, char **argv) {
  switch (argv_selects(argc, argv)) {
    case SELECT_META:
      puts(DISCOVERY);
      return 0;
    case SELECT_VERSION:
      puts(VERSION_LINE);
      return 0;
    case SELECT_COMMAND:
      return command_main(argc, argv);
    case SELECT_REQUEST:
      break;
  }

  drain_request_body();
  PasswordFile fault = PASSWORD_USABLE;
  int gate = gate_check(&fault);
  if (gate != GATE_PASSED) audit_refusal(gate);
  if (gate == GATE_UNCONFIGURED) return unconfigured_answer(fault);
  if (gate == GATE_REFUSED) {
    if (memory_ran_out()) return out_of_memory_answer();
    if (wants_html_refusal(getenv("QUERY_STRING"), getenv("HTTP_ACCEPT"))) return page_write_refusal();
    refusal_answer();
    return 0;
  }

  const char *query = getenv("QUERY_STRING");
  if (!query) query = "";
  char name[96];
  get_query_val(query, "name", name, sizeof name);
  if (!name_is_valid(name)) {
    emit_error(400, "Bad Request", ERR_BAD_NAME, "account names use letters, digits, - _ . (max 64)");
    return 1;
  }
  char force[8];
  get_query_val(query, "force", force, sizeof force);

  if (!query_has(query, "action") && !query_has(query, "format")) return page_write();

  char action[64];
  get_query_val(query, "action", action, sizeof action);
  Request req = {name, force_flag(force), 0};
  audit_request(req.name, req.force);
  return dispatch(query, action, &req);
}
