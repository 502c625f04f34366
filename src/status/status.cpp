// status.cpp: credential scanning, status collection and the status JSON.
#include "status/status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/files.h"
#include "jsonscan/jsonscan.h"
#include "platform/platform.h"
#include "tools/tools.h"

// ---- Scanning credential files ----------------------------------------------

// 1 when `v` opens a string with at least one byte before its closing quote.
static int opens_nonempty_string(const char *v) { return v[0] == '"' && v[1] != '"' && v[1] != '\0'; }

static const char *skip_blanks(const char *p) {
  while (json_is_blank((unsigned char)*p)) p++;
  return p;
}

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
  for (const char *p = json_find_in_text(text, end, quoted, (size_t)n); p;
       p = json_find_in_text(p + 1, end, quoted, (size_t)n)) {
    const char *q = skip_blanks(p + n);
    if (*q != ':') continue;
    if (opens_nonempty_string(skip_blanks(q + 1))) return 1;
  }
  return 0;
}

// `limit`: where the text's NUL lies at the latest.
static const char *find_gho(const char *text, const char *limit) { return json_find_in_text(text, limit, "gho_", 4); }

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
  const char *end = json_text_end(gho ? gho : text, limit);
  if (gho || has_token_key(text)) st->logged_in = 1;
  // Both fields in one pass over the text; "login" only while `user` is empty.
  static const char *const keys[2] = {"scope", "login"};
  const char *values[2] = {nullptr, nullptr};
  json_find_keys(text, end, keys, st->user[0] ? 1 : 2, values);
  char value[512] = {0};
  if (json_str_value(values[0], end, value, sizeof value) && value[0])
    snprintf(st->scope, sizeof st->scope, "%s", value);
  if (json_str_value(values[1], end, value, sizeof value) && value[0])
    snprintf(st->user, sizeof st->user, "%s", value);
}

// The named account's token state; the expiry is always the node's own.
static void fill_account(AccountEntry *e, const char *dir, const char *file, const Status *st, int64_t now) {
  size_t len = strlen(file);
  memset(e, 0, sizeof *e);
  snprintf(e->name, sizeof e->name, "%.*s", (int)(len - 5), file);
  char path[PATH_SIZE];
  snprintf(path, sizeof path, "%s%c%s", dir, PLAT_SEP, file);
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

void scan_accounts(Status *st, int64_t now) {
  st->account_count = 0;
  char dir[PATH_SIZE];
  accounts_dir(dir);
  PlatListing list;
  if (!plat_list_json(&list, dir)) {
    plat_list_close(&list);
    return;
  }
  PlatEntry entry;
  while (plat_list_next(&list, &entry)) {
    if (strlen(entry.name) <= 5 || st->account_count >= MAX_ACCOUNTS || entry.is_dir) continue;
    fill_account(&st->accounts[st->account_count], dir, entry.name, st, now);
    st->account_count++;
  }
  plat_list_close(&list);
}

// ---- Collecting -------------------------------------------------------------

static void read_credentials(Status *st, const char *name) {
  if (name[0]) {
    named_creds_path(name, st->credentials_path);
    snprintf(st->account, sizeof st->account, "%s", name);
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
  copilot_dir(path);
  strncat(path, "config.json", sizeof path - strlen(path) - 1);
  size_t size = 0;
  char *text = read_file(path, &size);
  if (!text) return;
  // The text ends at its first NUL, as every reader of it takes it.
  static const char KEY[] = "\"lastLoggedInUser\"";
  const char *key = json_find_in_text(text, text + size, KEY, sizeof KEY - 1);
  const char *brace = key ? json_find_in_text(key, text + size, "{", 1) : nullptr;
  if (brace) {
    char login[96] = {0};
    // No NUL comes before the brace: its end is sought from there.
    if (json_str_field(brace, json_text_end(brace, text + size), "login", login, sizeof login) && login[0])
      snprintf(st->user, sizeof st->user, "%s", login);
  }
  release_file(text);
}

static void read_token_cache(Status *st, int64_t now) {
  char path[PATH_SIZE];
  copilot_dir(path);
  strncat(path, ".copilot-token-cache.json", sizeof path - strlen(path) - 1);
  size_t size = 0;
  char *text = read_file(path, &size);
  if (!text) return;
  st->cache_present = 1;
  int64_t v = json_num_field(text, json_text_end(text, text + size), "expires_at");
  if (v > 0) {
    if (v > 100000000000LL) v /= 1000;  // a time in milliseconds
    st->expires_at = v;
    st->expires_in_sec = v - now;
    st->expired = st->expires_in_sec <= 0;
  }
  release_file(text);
}

static void read_cli_status(Status *st, const char *name) {
  char args[128];
  if (name[0])
    snprintf(args, sizeof args, "--status --name %s", name);
  else
    snprintf(args, sizeof args, "--status");
  Buf capture = {nullptr, 0, 0};
  if (run_capture(login_bin(), args, &capture) <= 0) {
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
      snprintf(st->account, sizeof st->account, "%s", value);
    memset(value, 0, sizeof value);
    if (json_str_field(json, end, "identity", value, sizeof value) && value[0])
      snprintf(st->user, sizeof st->user, "%s", value);
  }
  buf_free(&capture);
}

// The last "MODEL=" line of the profile file wins, even with an empty value.
static void read_profile(Status *st) {
  char dir[PATH_SIZE];
  env_dir(dir);
  snprintf(st->profile_path, sizeof st->profile_path, "%s%ccopilot.txt", dir, PLAT_SEP);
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
      if (strncmp(line, "MODEL=", 6) == 0) snprintf(st->profile_model, sizeof st->profile_model, "%.*s", 95, line + 6);
    }
    if (!nl) break;
    p = nl + 1;
  }
  release_file(text);
}

static void read_pending_marker(Status *st, const char *name) {
  char dir[PATH_SIZE];
  pending_dir(dir);
  snprintf(st->pending_path, sizeof st->pending_path, "%s%ccopilot-%s.json", dir, PLAT_SEP,
           name[0] ? name : "default");
  if (file_exists(st->pending_path)) st->pending = 1;
}

void collect_status(Status *st, const char *name) {
  int64_t now = plat_now();
  memset(st, 0, sizeof *st);
  read_credentials(st, name);
  read_config(st);
  read_token_cache(st, now);
  read_cli_status(st, name);
  read_profile(st);
  read_pending_marker(st, name);
  if (!st->logged_in) {
    st->expired = 0;
    st->expires_in_sec = 0;
  } else if (!st->account[0]) {
    snprintf(st->account, sizeof st->account, "default");
  }
  scan_accounts(st, now);
}

// ---- JSON -------------------------------------------------------------------

static const char *tf(int flag) { return flag ? "true" : "false"; }

void emit_account(Buf *out, const AccountEntry *e) {
  buf_adds(out, "{\"name\":");
  buf_json(out, e->name);
  buf_addf(out, ",\"logged_in\":%s", tf(e->logged_in));
  buf_addf(out, ",\"expires_in_sec\":%lld", (long long)e->expires_in_sec);
  buf_addf(out, ",\"expired\":%s}", tf(e->expired));
}

void emit_status(Buf *out, const Status *st) {
  buf_addf(out, "\"logged_in\":%s,", tf(st->logged_in));
  buf_adds(out, "\"user\":");
  buf_json(out, st->user);
  buf_addf(out, ",\"has_refresh\":%s", tf(0));
  buf_adds(out, ",\"account\":");
  buf_json(out, st->account);
  buf_addf(out, ",\"pending\":%s", tf(st->pending));
  buf_addf(out, ",\"expires_in_sec\":%lld", (long long)st->expires_in_sec);
  buf_addf(out, ",\"expired\":%s", tf(st->expired));
  buf_addf(out, ",\"cache_present\":%s", tf(st->cache_present));
  buf_addf(out, ",\"cli_present\":%s", tf(st->cli_present));
  buf_adds(out, ",\"credentials_path\":");
  buf_json(out, st->credentials_path);
  buf_adds(out, ",\"scope\":");
  buf_json(out, st->scope);
  buf_adds(out, ",\"profile\":");
  buf_json(out, st->profile_model);
  buf_addf(out, ",\"profile_exists\":%s", tf(st->profile_exists));
  buf_addf(out, ",\"named_accounts\":%s", tf(st->account_count > 1));
  buf_adds(out, ",\"accounts\":[");
  for (int i = 0; i < st->account_count; i++) {
    if (i) buf_add(out, ",", 1);
    emit_account(out, &st->accounts[i]);
  }
  buf_adds(out, "]");
}
