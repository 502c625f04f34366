// status.cpp: credential scanning, status collection and the status JSON.
#include "status/status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit/audit.h"
#include "base/text.h"
#include "files/files.h"
#include "jsonscan/jsonscan.h"
#include "platform/platform.h"
#include "tools/tools.h"

// ---- Scanning credential files ----------------------------------------------

// Copies `src` into `dst`, cut to `size` - 1 bytes at most and never inside
// a UTF-8 character.
static void copy_text(char *dst, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  if (src[n]) n = utf8_cut_len(src, n);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// 1 when `v` opens a string with at least one byte before its closing quote.
static int opens_nonempty_string(const char *v) { return v[0] == '"' && v[1] != '"' && v[1] != '\0'; }

int scan_token(const char *text, const char *key) {
  if (!text) return 0;
  const char *end = text + strlen(text);
  const char *v = json_find_key(text, end, key);
  if (v && opens_nonempty_string(v)) return 1;
  // The token may sit in a nested object: take any occurrence of the quoted
  // key that really is a key with a non-empty string value.
  char quoted[64];
  int n = snprintf(quoted, sizeof quoted, "\"%s\"", key);
  if (n < 0 || (size_t)n >= sizeof quoted) return 0;
  for (const char *p = text_find(text, end, quoted, (size_t)n); p;
       p = text_find(p + 1, end, quoted, (size_t)n)) {
    const char *q = json_skip_blanks(p + n, end);
    if (*q != ':') continue;
    if (opens_nonempty_string(json_skip_blanks(q + 1, end))) return 1;
  }
  return 0;
}

// `limit`: where the text's NUL lies at the latest.
static const char *find_gho(const char *text, const char *limit) { return text_find(text, limit, "gho_", 4); }

static int has_token_key(const char *text) { return scan_token(text, "github_token") || scan_token(text, "token"); }

// The token test: a "github_token" or a "token", or "gho_" anywhere. The
// byte search goes first: it costs a fraction of a key scan, and which of the
// three holds makes no difference to the outcome.
static int creds_have_token(const char *text, const char *limit) {
  return find_gho(text, limit) || has_token_key(text);
}

void scan_creds(const char *text, Status *st, const char *limit) {
  if (!text) return;
  if (!limit) limit = text + strlen(text);
  // No NUL comes before a "gho_" that was found: the end is sought from there.
  const char *gho = find_gho(text, limit);
  const char *end = text_end(gho ? gho : text, limit);
  if (gho || has_token_key(text)) st->logged_in = 1;
  // Both fields in one pass over the text; "login" only while `user` is empty.
  static const char *const keys[2] = {"scope", "login"};
  const char *values[2] = {nullptr, nullptr};
  json_find_keys(text, end, keys, st->user[0] ? 1 : 2, values);
  char value[512] = {0};
  if (json_str_value(values[0], end, value, sizeof value) && value[0])
    copy_text(st->scope, sizeof st->scope, value);
  if (json_str_value(values[1], end, value, sizeof value) && value[0])
    copy_text(st->user, sizeof st->user, value);
}

// The named account's token state; the expiry is always the node's own. Its
// file is the one a request for the name reads.
static void fill_account(AccountEntry *e, const Status *st, int64_t now) {
  char path[PATH_SIZE];
  named_creds_path(e->name, path);
  // Only the token test counts here: the scope and login of a named account
  // file are never shown, so they are not read.
  size_t size = 0;
  char *text = read_file(path, &size);
  if (text) {
    e->logged_in = creds_have_token(text, text + size);
    release_file(text);
  }
  if (e->logged_in && st->expires_at > 0) {
    e->expires_in_sec = st->expires_at - now;
    e->expired = e->expires_in_sec <= 0;
  }
}

// Names in the listing's order: ASCII letter case ignored, ties in byte
// order. Account names are ASCII, so the order is the same on every node.
static int account_order(const char *a, const char *b) {
  for (size_t i = 0;; i++) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return strcmp(a, b);
  }
}

// Puts `name` into the sorted list of the first MAX_ACCOUNTS names; a name
// that comes after all of a full list is left out, and one that comes
// before pushes the last out. Either way one is omitted.
static void keep_first(Status *st, const char *name) {
  int at = st->account_count;
  while (at > 0 && account_order(name, st->accounts[at - 1].name) < 0) at--;
  if (st->account_count == MAX_ACCOUNTS) {
    st->accounts_omitted++;
    if (at == MAX_ACCOUNTS) return;
  } else {
    st->account_count++;
  }
  AccountEntry *e = &st->accounts[at];
  memmove(e + 1, e, (size_t)(st->account_count - 1 - at) * sizeof *e);
  memset(e, 0, sizeof *e);
  copy_text(e->name, sizeof e->name, name);
}

void scan_accounts(Status *st, int64_t now) {
  st->account_count = 0;
  st->accounts_omitted = 0;
  char dir[PATH_SIZE];
  if (!accounts_dir(dir)) return;
  PlatListing list;
  if (!plat_list_dir(&list, dir)) return;
  PlatEntry entry;
  char name[96];
  while (plat_list_next(&list, &entry))
    if (!entry.is_dir && account_of_file(entry.name, name, sizeof name)) keep_first(st, name);
  plat_list_close(&list);
  for (int i = 0; i < st->account_count; i++) fill_account(&st->accounts[i], st, now);
}

// ---- Collecting -------------------------------------------------------------

static void read_credentials(Status *st, const char *name) {
  if (name[0]) {
    named_creds_path(name, st->credentials_path);
    copy_text(st->account, sizeof st->account, name);
  } else {
    creds_path(st->credentials_path);
  }
  if (!st->credentials_path[0]) return;
  size_t size = 0;
  char *text = read_file(st->credentials_path, &size);
  if (!text) return;
  scan_creds(text, st, text + size);
  release_file(text);
}

// The "login" of the first object that opens after "lastLoggedInUser".
static void read_config(Status *st) {
  char path[PATH_SIZE];
  config_path(path);
  size_t size = 0;
  char *text = read_file(path, &size);
  if (!text) return;
  // The text ends at its first NUL, as every reader of it takes it.
  static const char KEY[] = "\"lastLoggedInUser\"";
  const char *key = text_find(text, text + size, KEY, sizeof KEY - 1);
  const char *brace = key ? text_find(key, text + size, "{", 1) : nullptr;
  if (brace) {
    char login[96] = {0};
    // No NUL comes before the brace: its end is sought from there.
    if (json_str_field(brace, text_end(brace, text + size), "login", login, sizeof login) && login[0])
      copy_text(st->user, sizeof st->user, login);
  }
  release_file(text);
}

static void read_token_cache(Status *st, int64_t now) {
  char path[PATH_SIZE];
  token_cache_path(path);
  size_t size = 0;
  char *text = read_file(path, &size);
  if (!text) return;
  st->cache_present = 1;
  int64_t v = json_num_field(text, text_end(text, text + size), "expires_at");
  if (v > 0) {
    if (v > 100000000000LL) v /= 1000;  // a time in milliseconds
    if (v > JSON_INT_MAX) v = JSON_INT_MAX;  // ages away: as far as an answer can say
    st->expires_at = v;
    st->expires_in_sec = v - now;
    st->expired = st->expires_in_sec <= 0;
  }
  release_file(text);
}

static void start_cli_status(const char *name, ToolRun *cli) {
  ToolArgs args;
  login_args(&args, "--status", name, 0);
  run_start(&args, cli);
}

// The login CLI's report, applied over what the files gave. One that ran
// past its time limit was ended and counts as having printed nothing.
static void finish_cli_status(Status *st, ToolRun *cli) {
  Buf capture = BUF_INIT;
  int ran = run_finish(cli, &capture);
  if (ran == RUN_TIMED_OUT) {
    st->cli_present = 1;
    st->cli_timeout = 1;
    return;
  }
  if (ran <= 0) {
    st->cli_present = 0;
    buf_free(&capture);
    return;
  }
  st->cli_present = 1;
  const char *json = last_json_line(&capture);
  if (json) {
    const char *end = json + strlen(json);
    if (json_bool_field(json, end, "logged_in", 0)) st->logged_in = 1;
    st->pending = json_bool_field(json, end, "pending", 0);
    char value[96] = {0};
    if (json_str_field(json, end, "account", value, sizeof value) && value[0])
      copy_text(st->account, sizeof st->account, value);
    memset(value, 0, sizeof value);
    if (json_str_field(json, end, "identity", value, sizeof value) && value[0])
      copy_text(st->user, sizeof st->user, value);
  }
  buf_free(&capture);
}

// The last "MODEL=" line of the profile file wins, even with an empty value.
static void read_profile(Status *st) {
  profile_path(st->profile_path);
  st->profile_exists = file_exists(st->profile_path);
  if (!st->profile_exists) return;
  char *text = read_file(st->profile_path);
  if (!text) return;
  for (const char *p = text; *p;) {
    const char *nl = strchr(p, '\n');
    size_t len = nl ? (size_t)(nl - p) : strlen(p);
    if (len >= 1 && len <= 511) {
      char line[1024];
      memcpy(line, p, len);
      line[len] = '\0';
      trim_tail(line);
      if (strncmp(line, "MODEL=", 6) == 0) copy_text(st->profile_model, sizeof st->profile_model, line + 6);
    }
    if (!nl) break;
    p = nl + 1;
  }
  release_file(text);
}

// 1 when the account's pending marker file exists; its path is kept.
static int find_pending_marker(Status *st, const char *name) {
  pending_marker_path(name, st->pending_path);
  return file_exists(st->pending_path);
}

// The sources are applied in a fixed order, later ones filling or replacing
// what earlier ones set. The login CLI is the slow one: it is started first
// and every file is read while it runs, so a status costs the CLI's run and
// little more. Its answer is still applied at its own place in the order: no
// field the files set after it depends on it, nor it on them.
void collect_status_start(StatusRun *run, const char *name) {
  run->name = name;
  start_cli_status(name, &run->cli);
}

void collect_status_finish(StatusRun *run, Status *st) {
  const char *name = run->name;
  int64_t now = plat_now();
  memset(st, 0, sizeof *st);
  read_credentials(st, name);
  // The config file's last user is the default account's; a named account's
  // user is its own file's and its login CLI report's.
  if (!name[0]) read_config(st);
  read_token_cache(st, now);
  read_profile(st);
  int marker = find_pending_marker(st, name);
  scan_accounts(st, now);
  finish_cli_status(st, &run->cli);
  // An absent marker never clears the pending the CLI reported.
  if (marker) st->pending = 1;
  if (!st->logged_in) {
    st->expired = 0;
    st->expires_in_sec = 0;
  } else if (!st->account[0]) {
    copy_text(st->account, sizeof st->account, "default");
  }
}

void collect_status(Status *st, const char *name) {
  StatusRun run;
  collect_status_start(&run, name);
  collect_status_finish(&run, st);
}

// ---- JSON -------------------------------------------------------------------

// Each member is appended whole: `key` carries its quotes, colon and any
// comma before it. No printf: these run after the login CLI has answered,
// while the request waits for them.
static void add_flag(Buf *out, const char *key, int flag) {
  buf_adds(out, key);
  buf_adds(out, flag ? "true" : "false");
}

static void add_number(Buf *out, const char *key, int64_t value) {
  buf_adds(out, key);
  buf_addi(out, value);
}

static void add_text(Buf *out, const char *key, const char *text) {
  buf_adds(out, key);
  buf_json(out, text);
}

static void add_account(Buf *out, const AccountEntry *e) {
  add_text(out, "{\"name\":", e->name);
  add_flag(out, ",\"logged_in\":", e->logged_in);
  add_number(out, ",\"expires_in_sec\":", e->expires_in_sec);
  add_flag(out, ",\"expired\":", e->expired);
  buf_add(out, "}", 1);
}

void emit_accounts(Buf *out, const Status *st) {
  buf_adds(out, "\"accounts\":[");
  for (int i = 0; i < st->account_count; i++) {
    if (i) buf_add(out, ",", 1);
    add_account(out, &st->accounts[i]);
  }
  buf_adds(out, "]");
  // A cut list says so: a hub must not take it for every account there is.
  if (st->accounts_omitted) add_number(out, ",\"accounts_omitted\":", st->accounts_omitted);
}

void emit_status(Buf *out, const Status *st) {
  add_flag(out, "\"logged_in\":", st->logged_in);
  add_text(out, ",\"user\":", st->user);
  add_flag(out, ",\"has_refresh\":", 0);
  add_text(out, ",\"account\":", st->account);
  add_flag(out, ",\"pending\":", st->pending);
  add_number(out, ",\"expires_in_sec\":", st->expires_in_sec);
  add_flag(out, ",\"expired\":", st->expired);
  add_flag(out, ",\"cache_present\":", st->cache_present);
  add_flag(out, ",\"cli_present\":", st->cli_present);
  add_text(out, ",\"credentials_path\":", st->credentials_path);
  add_text(out, ",\"scope\":", st->scope);
  add_text(out, ",\"profile\":", st->profile_model);
  add_flag(out, ",\"profile_exists\":", st->profile_exists);
  add_flag(out, ",\"named_accounts\":", st->account_count > 1);
  buf_add(out, ",", 1);
  emit_accounts(out, st);
  // Only a status whose login CLI ran out of time says so; every other
  // answer keeps its members as they were.
  if (st->cli_timeout) buf_adds(out, ",\"cli_timeout\":true");
}

// ---- Health -----------------------------------------------------------------

namespace {

struct HealthReason {
  const char *code;
  const char *words;
};

// The rows of HEALTH_REASONS, in the order health_reason tries them: the
// first that holds is the one.
enum HealthReasonRow { HR_AUDIT, HR_CLI_TIMEOUT, HR_SIGNED_OUT, HR_NO_TOKEN, HR_EXPIRED, HR_EXPIRING };

const HealthReason HEALTH_REASONS[] = {
    {"audit_unconfigured", "VELLUMGATE_AUDIT names no audit trail this program keeps"},
    {"cli_timeout", "the login CLI did not answer in time: the state is unknown"},
    {"not_logged_in", "not signed in"},
    {"no_token", "signed in, but no derived token is cached"},
    {"token_expired", "the derived token has expired"},
    {"token_expiring", "the derived token expires within min_valid"},
};
static_assert(sizeof HEALTH_REASONS / sizeof HEALTH_REASONS[0] == HR_EXPIRING + 1, "one row for each reason");

}  // namespace

const char *health_reason(const Status *st, int64_t min_valid) {
  if (!audit_configured()) return HEALTH_REASONS[HR_AUDIT].code;
  if (st->cli_timeout) return HEALTH_REASONS[HR_CLI_TIMEOUT].code;
  if (!st->logged_in) return HEALTH_REASONS[HR_SIGNED_OUT].code;
  if (st->expires_at <= 0) return HEALTH_REASONS[HR_NO_TOKEN].code;
  if (st->expired) return HEALTH_REASONS[HR_EXPIRED].code;
  if (st->expires_in_sec < min_valid) return HEALTH_REASONS[HR_EXPIRING].code;
  return nullptr;
}

const char *health_reason_words(const char *reason) {
  VG_ASSERT(reason);
  for (const HealthReason &r : HEALTH_REASONS)
    if (strcmp(r.code, reason) == 0) return r.words;
  return "";
}
