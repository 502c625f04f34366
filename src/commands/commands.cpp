// commands.cpp: status, login, refresh, accounts, doctor and help at a terminal.
#include "commands/commands.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/actions.h"
#include "audit/audit.h"
#include "base/text.h"
#include "files/files.h"
#include "jsonscan/jsonscan.h"
#include "platform/platform.h"
#include "respond/respond.h"
#include "status/status.h"
#include "tools/tools.h"

// ---- Printing ---------------------------------------------------------------

static int colour_on = 0;
// 1 when the terminal reads UTF-8: characters beyond ASCII reach it, and
// U+FFFD stands for what is kept from it; else only ASCII does, and "?".
static int terminal_utf8 = 0;

enum Paint { PLAIN, GOOD, WARN, BAD, BOLD };

static const char *paint_code(Paint p) {
  switch (p) {
    case GOOD: return "\033[32m";
    case WARN: return "\033[33m";
    case BAD: return "\033[31m";
    case BOLD: return "\033[1m";
    case PLAIN: break;
  }
  return "";
}

// 1 for a character that could drive the terminal or reorder what it
// shows: a C0 or C1 control, DEL, or a bidirectional control (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). `s` holds one
// well-formed UTF-8 character of `n` bytes.
static int is_control(const char *text, size_t n) {
  const unsigned char *s = (const unsigned char *)text;
  if (n == 1) return s[0] < 0x20 || s[0] == 0x7f;
  if (n == 2) return (s[0] == 0xC2 && s[1] < 0xA0) || (s[0] == 0xD8 && s[1] == 0x9C);
  if (n != 3 || s[0] != 0xE2) return 0;
  if (s[1] == 0x80) return s[2] == 0x8E || s[2] == 0x8F || (s[2] >= 0xAA && s[2] <= 0xAE);
  return s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9;
}

// 1 when the character of `n` bytes at `s` may reach the terminal as it is.
static int shows_as_is(const char *s, size_t n) {
  return n == 1 ? !is_control(s, 1) : n > 1 && terminal_utf8 && !is_control(s, n);
}

// Writes `text` as the terminal may get it: what a state file or a tool
// says must not drive the terminal (an escape sequence, a title, a
// hyperlink) nor reverse what it shows. Each control, and each run of bytes
// that is no UTF-8, becomes one U+FFFD, or "?" on a terminal that does not
// read UTF-8 (which then gets ASCII only). Returns the characters written.
static size_t put_text(FILE *to, const char *text) {
  size_t written = 0;
  for (const char *s = text; *s; written++) {
    size_t skip, n = utf8_char_len(s, &skip);
    if (shows_as_is(s, n)) fwrite(s, 1, n, to);
    else fputs(terminal_utf8 ? "\xEF\xBF\xBD" : "?", to);
    s += n ? n : skip;
  }
  return written;
}

// The code point of the well-formed UTF-8 character of `n` bytes at `s`.
static uint32_t code_point(const char *text, size_t n) {
  const unsigned char *s = (const unsigned char *)text;
  static const unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = s[0] & LEAD_BITS[n];
  for (size_t i = 1; i < n; i++) cp = cp << 6 | (s[i] & 0x3F);
  return cp;
}

// Writes a JSON body as the terminal may get it: the same JSON value, with
// each character put_text would replace written as a \u escape (UTF-16, a
// surrogate pair beyond U+FFFF). The body is valid UTF-8 with its C0
// controls escaped (buf_json), so these stand only inside its strings.
static void put_json(const char *text) {
  for (const char *s = text; *s;) {
    size_t skip, n = utf8_char_len(s, &skip);
    if ((n == 1 && *s == '\n') || shows_as_is(s, n)) {  // the body's last LF is its own
      fwrite(s, 1, n, stdout);
      s += n;
      continue;
    }
    uint32_t cp = n ? code_point(s, n) : 0xFFFD;  // no misfit comes from buf_json; were one to, it stays out
    if (!n) n = skip;
    if (cp < 0x10000) printf("\\u%04x", (unsigned)cp);
    else printf("\\u%04x\\u%04x", (unsigned)(0xD800 + ((cp - 0x10000) >> 10)), (unsigned)(0xDC00 + (cp & 0x3FF)));
    s += n;
  }
}

static void put_painted(Paint p, const char *text) {
  if (colour_on && p != PLAIN) fputs(paint_code(p), stdout);
  put_text(stdout, text);
  if (colour_on && p != PLAIN) fputs("\033[0m", stdout);
}

// "label:" padded to one column, then the value.
static void put_label(const char *label) {
  for (size_t n = put_text(stdout, label); n < 16; n++) fputc(' ', stdout);
}

static void line(const char *label, Paint p, const char *value) {
  put_label(label);
  put_painted(p, value);
  fputc('\n', stdout);
}

// A message for the operator on standard error, "vellumgate: " first.
static void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void complain(const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  fflush(stdout);
  fputs("vellumgate: ", stderr);
  put_text(stderr, text);
  fputc('\n', stderr);
}

// A span of seconds as a person reads it: "45s", "25m 00s", "3h 05m", "2d 04h".
static void format_span(int64_t s, char *out, size_t size) {
  if (s < 0) s = -s;
  if (s < 60) snprintf(out, size, "%llds", (long long)s);
  else if (s < 3600) snprintf(out, size, "%lldm %02llds", (long long)(s / 60), (long long)(s % 60));
  else if (s < 86400) snprintf(out, size, "%lldh %02lldm", (long long)(s / 3600), (long long)(s % 3600 / 60));
  else snprintf(out, size, "%lldd %02lldh", (long long)(s / 86400), (long long)(s % 86400 / 3600));
}

// Unix seconds as "2026-12-13 13:20:00 UTC" (the civil calendar from days,
// so that no C library's time zone plays a part).
static void format_utc(int64_t t, char *out, size_t size) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  snprintf(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", (long long)year, (long long)month,
           (long long)day, (long long)(secs / 3600), (long long)(secs % 3600 / 60), (long long)(secs % 60));
}

// Writes a finished JSON body to standard output; 1 unless memory ran out.
static int put_body(Buf *b) {
  int whole = !buf_failed(b) && !memory_ran_out();
  if (whole) put_json(buf_text(b));
  buf_free(b);
  if (!whole) complain("out of memory");
  return whole;
}

// ---- Options ------------------------------------------------------------------

enum : unsigned { OPT_NAME = 1, OPT_JSON = 2, OPT_FORCE = 4 };

struct Options {
  const char *name;  // a valid account name; "" for the default account
  int json;
  int force;
};

// One row says all there is about a command.
struct Command {
  const char *word;
  unsigned options;  // the OPT_ it takes
  int (*run)(const Options *o);
  const char *synopsis;
  const char *summary;
};

// ---- status -----------------------------------------------------------------

static void put_token_line(const Status *st) {
  char span[32], at[40], text[160];
  if (!st->logged_in) return line("derived token:", PLAIN, "none (not signed in)");
  if (st->expires_at <= 0) return line("derived token:", WARN, "none cached: run vellumgate refresh");
  format_span(st->expires_in_sec, span, sizeof span);
  format_utc(st->expires_at, at, sizeof at);
  if (st->expired) snprintf(text, sizeof text, "expired %s ago (%s): run vellumgate refresh", span, at);
  else snprintf(text, sizeof text, "valid for %s (until %s)", span, at);
  line("derived token:", st->expired ? BAD : GOOD, text);
}

static void put_cli_line(const Status *st) {
  char where[PATH_SIZE], text[PATH_SIZE + 96];
  const char *bin = login_bin();
  if (!tool_location(bin, where)) {
    snprintf(text, sizeof text, "not found: %s (install it, or set COPILOT_LOGIN_BIN)", bin);
    return line("login CLI:", BAD, text);
  }
  if (st->cli_timeout)
    snprintf(text, sizeof text, "%s (did not answer within %lld s)", where, (long long)tool_time_limit());
  else snprintf(text, sizeof text, "%s%s", where, st->cli_present ? "" : " (could not be run)");
  line("login CLI:", st->cli_present && !st->cli_timeout ? PLAIN : WARN, text);
}

// How a named account stands, in words and colour.
static void put_account_state(const AccountEntry *a) {
  if (!a->logged_in) put_painted(PLAIN, "signed out");
  else if (a->expired) put_painted(BAD, "signed in, token expired");
  else put_painted(GOOD, "signed in");
}

static void put_accounts_line(const Status *st) {
  put_label("named accounts:");
  if (st->account_count == 0) fputs("none", stdout);
  for (int i = 0; i < st->account_count; i++) {
    const AccountEntry *a = &st->accounts[i];
    if (i) fputs(", ", stdout);
    put_text(stdout, a->name);
    fputs(" (", stdout);
    put_account_state(a);
    fputc(')', stdout);
  }
  fputc('\n', stdout);
}

static void put_status(const Status *st) {
  line("account:", PLAIN, st->account[0] ? st->account : "default");
  line("user:", PLAIN, st->user[0] ? st->user : "-");
  line("signed in:", st->logged_in ? GOOD : BAD, st->logged_in ? "yes" : "no");
  put_token_line(st);
  line("login pending:", st->pending ? WARN : PLAIN, st->pending ? "yes" : "no");
  put_cli_line(st);
  char creds[PATH_SIZE + 16];
  snprintf(creds, sizeof creds, "%s%s", st->credentials_path[0] ? st->credentials_path : "(no path)",
           file_exists(st->credentials_path) ? "" : " (absent)");
  line("credentials:", PLAIN, creds);
  put_accounts_line(st);
  // The verdict action=health gives (no min_valid), which the exit code follows.
  const char *reason = health_reason(st, 0);
  if (!reason) return line("health:", GOOD, "ok");
  char text[160];
  snprintf(text, sizeof text, "%s: %s", reason, health_reason_words(reason));
  line("health:", BAD, text);
}

static int cmd_status(const Options *o) {
  Status st;
  if (o->json) {
    Buf b = BUF_INIT;
    status_body(&b, o->name, &st);
    if (!put_body(&b)) return 1;
  } else {
    collect_status(&st, o->name);
    put_status(&st);
  }
  return health_reason(&st, 0) ? 1 : 0;
}

// ---- accounts ---------------------------------------------------------------

static int cmd_accounts(const Options *o) {
  Status st;
  collect_status(&st, o->name);
  if (o->json) {
    Buf b = BUF_INIT;
    accounts_body(&b, &st);
    return put_body(&b) ? 0 : 1;
  }
  if (st.account_count == 0) {
    char dir[PATH_SIZE];
    accounts_dir(dir);
    printf("no named accounts (in ");
    put_text(stdout, dir);
    printf(")\n");
    return 0;
  }
  for (int i = 0; i < st.account_count; i++) {
    const AccountEntry *a = &st.accounts[i];
    char span[32];
    format_span(a->expires_in_sec, span, sizeof span);
    put_label(a->name);
    put_account_state(a);
    if (a->logged_in && a->expires_in_sec > 0) printf(", token valid for %s", span);
    fputc('\n', stdout);
  }
  return 0;
}

// ---- refresh ----------------------------------------------------------------

static int cmd_refresh(const Options *o) {
  Status st;
  int outcome = refresh_account(o->name, &st);
  audit_refresh(refresh_code(outcome));
  const char *who = o->name[0] ? o->name : "the default account";
  switch (outcome) {
    case REFRESH_NO_CREDENTIALS:
      complain("%s has no credentials file on this node: run vellumgate login first", who);
      return 1;
    case REFRESH_NO_CLI:
      complain("the refresh CLI %s is not on this node: install it, or set COPILOT_REFRESH_BIN", refresh_bin());
      return 1;
    case REFRESH_TIMED_OUT:
      complain("the refresh CLI did not answer within %lld s", (long long)tool_time_limit());
      return 1;
    case REFRESH_FAILED:
      complain("the refresh CLI did not produce a usable token for %s: sign in again (vellumgate login)", who);
      return 1;
  }
  printf("New derived token for ");
  put_text(stdout, st.account);
  printf(".\n");
  put_token_line(&st);
  return 0;
}

// ---- login ------------------------------------------------------------------

// Runs the login CLI with `verb` and reads its answer as the action does;
// the run result (a RUN_ value of tools.h).
static int login_call(const Options *o, const char *verb, int force, LoginReply *r) {
  ToolArgs args;
  login_args(&args, verb, o->name, force);
  Buf capture = BUF_INIT;
  int ran = run_capture(&args, &capture);
  if (strcmp(verb, "--start") == 0) {
    read_start_reply(ran, &capture, r);
    audit_start(r->ok ? nullptr : r->error);
  } else if (strcmp(verb, "--poll") == 0) {
    read_poll_reply(ran, &capture, r);
  }
  buf_free(&capture);  // a cancel's output means nothing
  return ran;
}

// Has the login CLI drop the pending login; the exit code of an interrupt.
static int cancel_login(const Options *o, int sig) {
  LoginReply r;
  if (sig) complain("interrupted: cancelling the pending login");
  int ran = login_call(o, "--cancel", 0, &r);
  audit_cancel(ran == RUN_TIMED_OUT ? ERR_CLI_TIMEOUT : nullptr);
  return sig ? 128 + sig : 1;
}

// The verification page the operator is sent to: the CLI's when it is an
// https URL of printable ASCII with a host, else the default one, as the
// control page falls back to it. A javascript: or plain http link, or one
// whose look could deceive, is never offered.
static const char *shown_verify_url(const char *url) {
  if (!plat_prefix_nocase(url, "https://", 8) || !url[8] || strchr("/\\?#@", url[8])) return DEFAULT_VERIFY_URL;
  for (const unsigned char *p = (const unsigned char *)url; *p; p++)
    if (*p <= 0x20 || *p >= 0x7f) return DEFAULT_VERIFY_URL;
  return url;
}

static void put_code(const LoginReply *r) {
  char span[32];
  format_span(r->expires_in, span, sizeof span);
  printf("Open   ");
  put_painted(BOLD, shown_verify_url(r->verify_url));
  printf("\nenter  ");
  put_painted(BOLD, r->user_code);
  printf("\nand approve. The code is valid for %s; waiting (Ctrl-C cancels)...\n", span);
  fflush(stdout);
}

// The login is done: who signed in. 1 when the credentials are there.
static int put_signed_in(const Options *o) {
  Status st;
  collect_status(&st, o->name);
  audit_login_end(nullptr, st.user);
  if (!st.logged_in) {
    complain("the login CLI reports the login done, but no credentials are found in %s", st.credentials_path);
    return 0;
  }
  printf("Signed in as ");
  put_painted(GOOD, st.user[0] ? st.user : "(unknown user)");
  printf(" (account ");
  put_text(stdout, st.account);
  printf(").\n");
  return 1;
}

// 1 when the operator can no longer see what the login prints: standard
// output is closed, or its reader has gone. The login is then of no use.
static int output_lost(void) {
  if (!ferror(stdout) && !plat_stdout_gone()) return 0;
  complain("standard output is closed: the login is cancelled, since its code cannot be shown");
  return 1;
}

// Polls at the CLI's pace until the login ends; the exit code.
static int poll_until_done(const Options *o, const LoginReply *start) {
  // The start's answer keeps a code's life within EXPIRES_IN_MAX, so the
  // sums below stay far from overflowing.
  int64_t deadline = plat_clock_ms() + start->expires_in * 1000;
  int64_t interval = start->interval;
  for (;;) {
    int64_t left = deadline - plat_clock_ms();
    plat_sleep_ms(interval < left / 1000 ? interval * 1000 : left);
    if (plat_interrupted()) return cancel_login(o, plat_interrupted());
    if (output_lost()) return cancel_login(o, 0);
    if (plat_clock_ms() >= deadline) {
      complain("the code expired before the login was approved: run vellumgate login again");
      audit_login_end("expired_token", nullptr);
      return cancel_login(o, 0);
    }
    LoginReply r;
    login_call(o, "--poll", 0, &r);
    if (plat_interrupted()) return cancel_login(o, plat_interrupted());
    if (!r.ok) {
      audit_login_end(r.error, nullptr);
      complain("the login failed: %s (%s)", r.detail, r.error);
      return strcmp(r.error, ERR_CLI_TIMEOUT) == 0 ? cancel_login(o, 0) : 1;
    }
    if (r.done) return put_signed_in(o) ? 0 : 1;
    interval = r.interval;
  }
}

static int cmd_login(const Options *o) {
  plat_catch_interrupts();
  if (plat_stdout_gone()) {
    complain("standard output is closed: no login is started, since its code could not be shown");
    return 1;
  }
  LoginReply r;
  login_call(o, "--start", o->force, &r);
  if (plat_interrupted()) return cancel_login(o, plat_interrupted());
  if (!r.ok) {
    if (strcmp(r.error, ERR_EXISTS) == 0)
      complain("this node already has Copilot credentials; vellumgate login --force replaces them");
    else complain("the login could not start: %s (%s)", r.detail, r.error);
    return 1;
  }
  put_code(&r);
  if (plat_interrupted()) return cancel_login(o, plat_interrupted());  // SIGPIPE: the code went nowhere
  if (output_lost()) return cancel_login(o, 0);
  return poll_until_done(o, &r);
}

// ---- doctor -----------------------------------------------------------------

struct Checkup {
  int failed;
};

// One finding: "ok", "warn" or "fail", what was looked at, what was found,
// and for a warn or a fail, what to do.
static void finding(Checkup *c, Paint p, const char *what, const char *found, const char *todo) {
  const char *word = p == GOOD ? "ok  " : p == WARN ? "warn" : "fail";
  if (p == BAD) c->failed = 1;
  put_painted(p, word);
  printf("  %-15s ", what);
  put_text(stdout, found);
  fputc('\n', stdout);
  if (todo && p != GOOD) {
    printf("      %-15s -> ", "");
    put_text(stdout, todo);
    fputc('\n', stdout);
  }
}

static void check_home(Checkup *c) {
  const char *home = home_dir();
  PlatFileInfo info;
  if (!home) return finding(c, BAD, "home folder", "none", "set HOME (the web server must set it for the program too)");
  char text[600];
  int dir = plat_file_info(home, &info) && info.is_dir;
  snprintf(text, sizeof text, "%s%s", home, dir ? "" : " (no such folder)");
  finding(c, dir ? GOOD : BAD, "home folder", text, "create it, owned by the user the web server runs the program as");
}

static void check_login_cli(Checkup *c) {
  char where[PATH_SIZE], text[PATH_SIZE + 96];
  const char *bin = login_bin();
  if (!tool_location(bin, where)) {
    snprintf(text, sizeof text, "%s: not found", bin);
    return finding(c, BAD, "login CLI", text, "install it, or set COPILOT_LOGIN_BIN to its path");
  }
  ToolArgs args;
  login_args(&args, "--status", "", 0);
  Buf capture = BUF_INIT;
  int ran = run_capture(&args, &capture);
  int answered = ran == RUN_ANSWERED && last_json_line(&capture) != nullptr;
  buf_free(&capture);
  if (ran == RUN_TIMED_OUT)
    snprintf(text, sizeof text, "%s: did not answer --status within %lld s", where, (long long)tool_time_limit());
  else if (ran != RUN_ANSWERED) snprintf(text, sizeof text, "%s: cannot be run", where);
  else snprintf(text, sizeof text, "%s%s", where, answered ? " (answers --status)" : ": printed no JSON for --status");
  Paint p = answered ? GOOD : ran == RUN_ANSWERED ? WARN : BAD;
  finding(c, p, "login CLI", text, "check that this user can run it, and that it is the login CLI");
}

static void check_refresh_cli(Checkup *c) {
  char where[PATH_SIZE], text[PATH_SIZE + 96];
  const char *bin = refresh_bin();
  PlatFileInfo info;
  if (!tool_location(bin, where)) {
    snprintf(text, sizeof text, "%s: not found", bin);
    return finding(c, BAD, "refresh CLI", text, "install it, or set COPILOT_REFRESH_BIN to its path");
  }
  // Not run: a run renews the derived token.
  int runnable = plat_file_info(where, &info) && info.executable;
  snprintf(text, sizeof text, "%s%s", where, runnable ? "" : ": this user may not run it");
  finding(c, runnable ? GOOD : BAD, "refresh CLI", text, "make it executable for the web server's user");
}

// One state file location: `built` is the builder's result.
static void check_location(Checkup *c, const char *what, int built, const char *path, int want_dir, Paint absent,
                           const char *todo) {
  char text[PATH_SIZE + 64];
  PlatFileInfo info;
  if (!built) return finding(c, BAD, what, "the path is too long to hold (1023 bytes at most)", "shorten it");
  int there = plat_file_info(path, &info);
  int right = there && info.is_dir == want_dir;
  snprintf(text, sizeof text, "%s%s", path,
           !there ? " (absent)" : right ? "" : want_dir ? " (not a folder)" : " (a folder, not a file)");
  finding(c, right ? GOOD : there ? BAD : absent, what, text, todo);
}

static void check_state_files(Checkup *c) {
  char p[PATH_SIZE];
  check_location(c, "credentials", creds_path(p), p, 0, WARN, "sign in: vellumgate login");
  check_location(c, "token cache", token_cache_path(p), p, 0, WARN, "make a derived token: vellumgate refresh");
  check_location(c, "config", config_path(p), p, 0, GOOD, nullptr);
  check_location(c, "accounts", accounts_dir(p), p, 1, GOOD, nullptr);
  check_location(c, "profile", profile_path(p), p, 0, GOOD, nullptr);
  check_location(c, "pending logins", pending_dir(p), p, 1, GOOD, nullptr);
}

// Who may change and read the password file: anyone besides its keepers
// who may write it can set the node's password, and anyone outside its
// owner and group who may read it learns it. Permissions that cannot be
// read are a warning, never a pass.
static void check_password_access(Checkup *c, const char *path) {
  PlatAccess a;
  char text[PATH_SIZE + sizeof a.found + 32];
  plat_file_access(path, &a);
  snprintf(text, sizeof text, "BOT_PASSWORD_FILE %s: %s", path, a.found);
  Paint p = a.others_write || a.others_read ? BAD : a.known ? GOOD : WARN;
  finding(c, p, "node password", text, a.mend[0] ? a.mend : "check that the file is there and that this user may look at it");
}

static void check_password_file(Checkup *c, const char *path) {
  char text[PATH_SIZE + 96];
  // The gate's own rule: the files it answers 503 for fail here, in its words.
  static char password[PASSWORD_FILE_MAX + 1];
  PasswordFile read = password_from_file(path, password);
  memset(password, 0, sizeof password);
  if (read != PASSWORD_USABLE) {
    snprintf(text, sizeof text, "BOT_PASSWORD_FILE %s: the file %s", path, password_file_fault(read));
    return finding(c, BAD, "node password", text,
                   "write the password there (one line, not only blanks, at most 4 KiB), or unset BOT_PASSWORD_FILE");
  }
  check_password_access(c, path);
}

// As the gate reads it: BOT_PASSWORD first, the file only without it.
static void check_password(Checkup *c) {
  const char *file = env_override("BOT_PASSWORD_FILE");
  if (env_override("BOT_PASSWORD")) finding(c, GOOD, "node password", "BOT_PASSWORD is set", nullptr);
  else if (file) check_password_file(c, file);
  else
    finding(c, WARN, "node password", "none in this environment",
            "requests pass ungated unless the web server sets BOT_PASSWORD or BOT_PASSWORD_FILE");
}

static void check_time_limit(Checkup *c) {
  char text[160];
  int64_t limit = tool_time_limit();
  if (tool_time_limit_ignored()) {
    snprintf(text, sizeof text, "VELLUMGATE_TOOL_TIMEOUT is no whole number of seconds: %lld s applies",
             (long long)limit);
    return finding(c, WARN, "tool time limit", text, "set it to whole seconds, such as 30");
  }
  if (limit == 0)
    return finding(c, WARN, "tool time limit", "none (VELLUMGATE_TOOL_TIMEOUT=0)",
                   "only where the web server bounds every request and ends the program's process group");
  const char *source = env_override("VELLUMGATE_TOOL_TIMEOUT") ? "" : " (the default)";
  snprintf(text, sizeof text, "%lld s%s", (long long)limit, source);
  finding(c, GOOD, "tool time limit", text, nullptr);
}

// The audit trail: off is as sound as on; a value it does not know is a
// node whose trail is lost.
static void check_audit(Checkup *c) {
  const char *value = env_override("VELLUMGATE_AUDIT");
  char text[160], todo[160];
  if (!value) return finding(c, GOOD, "audit trail", "off (VELLUMGATE_AUDIT unset)", nullptr);
  if (!audit_configured()) {
    snprintf(text, sizeof text, "VELLUMGATE_AUDIT=%.100s names no trail: nothing is recorded", value);
    snprintf(todo, sizeof todo, "set it to %s or stderr, or unset it", PLAT_SYSTEM_LOG);
    return finding(c, BAD, "audit trail", text, todo);
  }
  snprintf(text, sizeof text, "%s (VELLUMGATE_AUDIT=%s)",
           strcmp(value, "stderr") == 0 ? "standard error" : "the system log", value);
  finding(c, GOOD, "audit trail", text, nullptr);
}

static int cmd_doctor(const Options *) {
  Checkup c = {0};
  check_home(&c);
  check_login_cli(&c);
  check_refresh_cli(&c);
  check_state_files(&c);
  check_password(&c);
  check_time_limit(&c);
  check_audit(&c);
  return c.failed ? 1 : 0;
}

// ---- help and the table -------------------------------------------------------

static int cmd_help(const Options *);

static const Command COMMANDS[] = {
    {"status", OPT_NAME | OPT_JSON, cmd_status, "status [--name N] [--json]",
     "the sign-in state; exit 0 exactly when action=health answers 200"},
    {"login", OPT_NAME | OPT_FORCE, cmd_login, "login [--name N] [--force]",
     "sign in with a device code and wait until it is approved"},
    {"refresh", OPT_NAME, cmd_refresh, "refresh [--name N]", "make a new derived token; exit 0 when one was made"},
    {"accounts", OPT_NAME | OPT_JSON, cmd_accounts, "accounts [--name N] [--json]", "the named accounts"},
    {"doctor", 0, cmd_doctor, "doctor", "check what the node needs; exit 1 when something fails"},
    {"help", 0, cmd_help, "help [COMMAND]", "this text, or one command's"},
};

static const char OPTIONS_TEXT[] =
    "  --name N   a named account (letters, digits, - _ . ; at most 64); the default account without it\n"
    "  --json     the JSON body the web action answers with\n"
    "  --force    replace the credentials the node already has\n";

static void usage(FILE *to) {
  fputs("usage: vellumgate COMMAND [OPTIONS]\n\nCommands, at a terminal (outside a web request):\n", to);
  for (const Command &c : COMMANDS) fprintf(to, "  %-30s %s\n", c.synopsis, c.summary);
  fprintf(to, "  %-30s %s\n  %-30s %s\n\nOptions:\n%s", "--version, -v", "the version", "--meta",
          "the discovery record the hub lists", OPTIONS_TEXT);
  fputs("\nRun by a web server (QUERY_STRING, REQUEST_METHOD or GATEWAY_INTERFACE set) it answers\n"
        "the request: the control page, or a JSON action. See vellumgate(1).\n",
        to);
}

static void command_usage(FILE *to, const Command *c) {
  fprintf(to, "usage: vellumgate %s\n  %s\n", c->synopsis, c->summary);
}

static const Command *find_command(const char *word) {
  for (const Command &c : COMMANDS)
    if (strcmp(c.word, word) == 0) return &c;
  return nullptr;
}

// The COMMAND of "help COMMAND", which the option reader leaves here.
static const char *help_topic = nullptr;

static int cmd_help(const Options *) {
  const Command *c = help_topic ? find_command(help_topic) : nullptr;
  if (help_topic && !c) {
    complain("no command %s", help_topic);
    usage(stderr);
    return 2;
  }
  if (c) command_usage(stdout, c);
  else usage(stdout);
  return 0;
}

// ---- Reading the command line ---------------------------------------------------

// Reads the options of `c` from argv[2..]; 0 (after saying why) on a usage
// error, -1 when the command's help was asked for.
static int read_options(const Command *c, int argc, char **argv, Options *o) {
  for (int i = 2; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) return -1;
    if ((c->options & OPT_JSON) && strcmp(a, "--json") == 0) o->json = 1;
    else if ((c->options & OPT_FORCE) && strcmp(a, "--force") == 0) o->force = 1;
    else if ((c->options & OPT_NAME) && strcmp(a, "--name") == 0 && i + 1 < argc) o->name = argv[++i];
    else if ((c->options & OPT_NAME) && strncmp(a, "--name=", 7) == 0) o->name = a + 7;
    else if (c->run == cmd_help && !help_topic && a[0] != '-') help_topic = a;
    else {
      complain("%s: %s %s", c->word, strcmp(a, "--name") == 0 ? "no account name after" : "unknown argument", a);
      return 0;
    }
  }
  if (!name_is_valid(o->name)) {
    complain("%s: the account name %s is not allowed: letters, digits, - _ . (max 64), not beginning with . or -",
             c->word, o->name);
    return 0;
  }
  return 1;
}

int command_main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  colour_on = plat_stdout_is_terminal() && !getenv("NO_COLOR");
  terminal_utf8 = plat_terminal_utf8();
  const char *word = argv[1];
  if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) word = "help";
  const Command *c = find_command(word);
  if (!c) {
    complain("no command %s", argv[1]);
    usage(stderr);
    return 2;
  }
  Options o = {"", 0, 0};
  int read = read_options(c, argc, argv, &o);
  if (read <= 0) {
    command_usage(read < 0 ? stdout : stderr, c);
    return read < 0 ? 0 : 2;
  }
  audit_terminal(o.name, o.force);
  int code = c->run(&o);
  fflush(stdout);
  return code;
}
