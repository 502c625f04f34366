// actions.cpp: the device login, status, accounts and refresh actions.
#include "actions/actions.h"

#include <cstdio>
#include <cstring>

#include "audit/audit.h"
#include "base/text.h"
#include "files/files.h"
#include "jsonscan/jsonscan.h"
#include "respond/respond.h"
#include "status/status.h"
#include "tools/tools.h"

static const char LOGIN_CLI_UNAVAILABLE[] =
    "the login CLI is not on this node; install DREVALIN CODE or set COPILOT_LOGIN_BIN";
static const char REFRESH_CLI_UNAVAILABLE[] =
    "the refresh CLI is not on this node; install DREVALIN CODE or set COPILOT_REFRESH_BIN";
static const char NO_JSON[] = "the login CLI returned no JSON";
static const char NO_DEVICE_CODE[] = "the login CLI did not return a device code";
static const char DEFAULT_HINT[] = "Open the link, enter the code, approve. This page checks automatically.";

// The seconds a client waits between polls, from the CLI's "interval": 5
// when it gave none (or 0 or less), at most INTERVAL_MAX, so that every
// client can sleep that long.
static int64_t poll_interval(int64_t interval) {
  return interval <= 0 ? 5 : interval < INTERVAL_MAX ? interval : INTERVAL_MAX;
}

// A failure of the CLI or of what it answered: the request itself was sound,
// so the answer is a 200 that says what went wrong. Returns the exit code, 1.
static int cli_failure(const char *code, const char *detail) {
  emit_error(200, "OK", code, detail);
  return 1;
}

// Runs the login CLI with `verb` for `name` into `capture`; the run result.
static int run_login_cli(const char *name, int force, const char *verb, Buf *capture) {
  ToolArgs args;
  login_args(&args, verb, name, force);
  return run_capture(&args, capture);
}

// The sentence for a tool that ran past its time limit. `tool` is "login"
// or "refresh".
static void timeout_detail(char *detail, size_t size, const char *tool) {
  snprintf(detail, size, "the %s CLI did not answer within %lld s", tool, (long long)tool_time_limit());
}

// The answer to a tool that ran past its time limit, like the action's
// other CLI failures.
static int timeout_answer(const char *tool) {
  char detail[96];
  timeout_detail(detail, sizeof detail, tool);
  return cli_failure(ERR_CLI_TIMEOUT, detail);
}

// The JSON answer line of a login CLI run, or null with the failure in `r`.
static const char *login_cli_answer(int ran, const Buf *capture, const char *fail_code, LoginReply *r) {
  memset(r, 0, sizeof *r);
  if (ran == RUN_TIMED_OUT) {
    snprintf(r->error, sizeof r->error, "%s", ERR_CLI_TIMEOUT);
    timeout_detail(r->detail, sizeof r->detail, "login");
    return nullptr;
  }
  if (ran <= 0) {
    snprintf(r->error, sizeof r->error, "%s", ERR_CLI_UNAVAILABLE);
    snprintf(r->detail, sizeof r->detail, "%s", LOGIN_CLI_UNAVAILABLE);
    return nullptr;
  }
  const char *json = last_json_line(capture);
  if (!json) {
    snprintf(r->error, sizeof r->error, "%s", fail_code);
    snprintf(r->detail, sizeof r->detail, "%s", NO_JSON);
  }
  return json;
}

static void put_default(char *field, size_t size, const char *dflt) {
  if (!field[0]) snprintf(field, size, "%s", dflt);
}

// A CLI's code that is one of the program's own would tell a client
// something that did not happen (a wrong node password, a missing CLI):
// the failure is then `code`, and the detail says what the CLI answered.
static void disown_cli_code(LoginReply *r, const char *code) {
  char said[sizeof r->error + sizeof r->detail + 64];
  if (r->detail[0]) snprintf(said, sizeof said, "the login CLI answered \"%s\": %s", r->error, r->detail);
  else snprintf(said, sizeof said, "the login CLI answered \"%s\"", r->error);
  size_t n = utf8_cut_len(said, strnlen(said, sizeof r->detail - 1));
  memcpy(r->detail, said, n);
  r->detail[n] = '\0';
  snprintf(r->error, sizeof r->error, "%s", code);
}

// The CLI's "error" and "detail" of a failed answer, or the defaults.
// `keep` is the one own code the CLI may answer with its meaning (start's
// "exists"), or null.
static void read_cli_error(const char *json, const char *end, LoginReply *r, const char *code, const char *detail,
                           const char *keep) {
  json_str_field(json, end, "error", r->error, sizeof r->error);
  json_str_field(json, end, "detail", r->detail, sizeof r->detail);
  if (own_error_code(r->error) && !(keep && strcmp(r->error, keep) == 0)) disown_cli_code(r, code);
  put_default(r->error, sizeof r->error, code);
  put_default(r->detail, sizeof r->detail, detail);
}

void read_start_reply(int ran, const Buf *capture, LoginReply *r) {
  const char *json = login_cli_answer(ran, capture, ERR_START_FAILED, r);
  if (!json) return;
  const char *end = json + strlen(json);
  json_str_field(json, end, "verify_url", r->verify_url, sizeof r->verify_url);
  json_str_field(json, end, "user_code", r->user_code, sizeof r->user_code);
  json_str_field(json, end, "flow", r->flow, sizeof r->flow);
  json_str_field(json, end, "hint", r->hint, sizeof r->hint);
  int64_t interval = json_num_field(json, end, "interval");
  int64_t expires_in = json_num_field(json, end, "expires_in");
  if (!json_bool_field(json, end, "ok", 1) || !r->user_code[0]) {
    read_cli_error(json, end, r, ERR_START_FAILED, NO_DEVICE_CODE, ERR_EXISTS);
    // The CLI's own sentence names its own way out; ours names the page's.
    if (strcmp(r->error, ERR_EXISTS) == 0)
      snprintf(r->detail, sizeof r->detail, "this node already has Copilot credentials; use Re-login to replace them");
    return;
  }
  r->ok = 1;
  put_default(r->flow, sizeof r->flow, "device_code");
  put_default(r->verify_url, sizeof r->verify_url, DEFAULT_VERIFY_URL);
  put_default(r->hint, sizeof r->hint, DEFAULT_HINT);
  r->interval = poll_interval(interval);
  r->expires_in = expires_in <= 0 ? 900 : expires_in < EXPIRES_IN_MAX ? expires_in : EXPIRES_IN_MAX;
}

int start_answer(int ran, const Buf *capture) {
  LoginReply r;
  read_start_reply(ran, capture, &r);
  audit_start(r.ok ? nullptr : r.error);
  if (!r.ok) return cli_failure(r.error, r.detail);
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":true,\"flow\":");
  buf_json(&b, r.flow);
  buf_adds(&b, ",\"verify_url\":");
  buf_json(&b, r.verify_url);
  buf_adds(&b, ",\"user_code\":");
  buf_json(&b, r.user_code);
  buf_addf(&b, ",\"interval\":%lld", r.interval);
  buf_addf(&b, ",\"expires_in\":%lld", r.expires_in);
  buf_adds(&b, ",\"hint\":");
  buf_json(&b, r.hint);
  buf_adds(&b, "}\n");
  return json_finish(&b, 0);
}

int action_start(const Request *req) {
  Buf capture = BUF_INIT;
  int ran = run_login_cli(req->name, req->force, "--start", &capture);
  int code = start_answer(ran, &capture);
  buf_free(&capture);
  return code;
}

// 1 when a failed poll is the device flow's "slow_down": the login is
// still pending, and the CLI was asked too often.
static int slow_down(const char *json, const char *end) {
  char error[16] = {0};
  json_str_field(json, end, "error", error, sizeof error);
  return strcmp(error, "slow_down") == 0;
}

void read_poll_reply(int ran, const Buf *capture, LoginReply *r) {
  const char *json = login_cli_answer(ran, capture, ERR_POLL_FAILED, r);
  if (!json) return;
  const char *end = json + strlen(json);
  int64_t interval = json_num_field(json, end, "interval");
  if (!json_bool_field(json, end, "ok", 0)) {
    if (slow_down(json, end)) {
      // Still pending: answered as such, with the 5 s more between polls
      // that the device flow asks for, so that every client that follows
      // the interval slows down and none drops a login that is alive.
      r->ok = 1;
      r->interval = poll_interval(poll_interval(interval) + SLOW_DOWN_STEP);
      return;
    }
    read_cli_error(json, end, r, ERR_POLL_FAILED, "the device login is no longer valid; start again", nullptr);
    return;
  }
  r->ok = 1;
  char state[64] = {0};
  json_str_field(json, end, "state", state, sizeof state);
  r->done = strcmp(state, "done") == 0;
  r->interval = poll_interval(interval);
}

int poll_or_status_answer(const char *name, int ran, const Buf *capture) {
  LoginReply r;
  read_poll_reply(ran, capture, &r);
  if (!r.ok) {
    audit_login_end(r.error, nullptr);
    return cli_failure(r.error, r.detail);
  }
  Buf b = BUF_INIT;
  if (r.done) {
    Status st;
    collect_status(&st, name);
    audit_login_end(nullptr, st.user);
    buf_adds(&b, "{\"ok\":true,\"state\":\"done\",");
    emit_status(&b, &st);
    buf_adds(&b, "}\n");
  } else {
    buf_adds(&b, "{\"ok\":true,\"state\":\"pending\",");
    buf_addf(&b, "\"interval\":%lld}\n", r.interval);
  }
  return json_finish(&b, 0);
}

int action_poll(const Request *req) {
  Buf capture = BUF_INIT;
  int ran = run_login_cli(req->name, 0, "--poll", &capture);
  int code = poll_or_status_answer(req->name, ran, &capture);
  buf_free(&capture);
  return code;
}

int action_cancel(const Request *req) {
  Buf capture = BUF_INIT;
  // Its output is not read: a cancel that ran, whatever it said, is done.
  int ran = run_login_cli(req->name, 0, "--cancel", &capture);
  buf_free(&capture);
  audit_cancel(ran == RUN_TIMED_OUT ? ERR_CLI_TIMEOUT : nullptr);
  if (ran == RUN_TIMED_OUT) return timeout_answer("login");
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":true,\"state\":\"cancelled\",\"pending\":false}\n");
  return json_finish(&b, 0);
}

void status_body(Buf *b, const char *name, Status *st) {
  // The login CLI starts before anything else is done; the answer's fixed
  // head is written while it runs, so its memory is in place before the CLI
  // answers and what is left after that is quick.
  StatusRun run;
  collect_status_start(&run, name);
  buf_adds(b, "{\"ok\":true,\"plugin\":\"vellumgate\",\"version\":\"" VG_VERSION "\",");
  collect_status_finish(&run, st);
  emit_status(b, st);
  buf_adds(b, ",\"flow\":\"device_code\",\"protocol\":\"ZEDIRUD-IVOVUVE-V1\"}\n");
}

int action_status(const Request *req) {
  Buf b = BUF_INIT;
  Status st;
  status_body(&b, req->name, &st);
  return json_finish(&b, 0);
}

void accounts_body(Buf *b, const Status *st) {
  buf_adds(b, "{\"ok\":true,");
  emit_accounts(b, st);
  buf_addf(b, ",\"count\":%d,\"active\":", st->account_count);
  buf_json(b, st->account);
  buf_adds(b, "}\n");
}

int action_accounts(const Request *req) {
  Status st;
  collect_status(&st, req->name);
  Buf b = BUF_INIT;
  accounts_body(&b, &st);
  return json_finish(&b, 0);
}

// A refresh failure answer without a Status line.
static int refresh_failure(const char *code, const char *detail) {
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":false,\"error\":");
  buf_json(&b, code);
  buf_adds(&b, ",\"detail\":");
  buf_json(&b, detail);
  buf_adds(&b, "}\n");
  return json_finish(&b, 1);
}

// 1 when the refresh CLI's answer carries a non-null "access_token".
static int reported_token(const Buf *capture) {
  const char *json = last_json_line(capture);
  if (!json) return 0;
  char token[8];
  return json_str_field(json, json + strlen(json), "access_token", token, sizeof token);
}

// What a refresh run came to; `st` is collected when a token came back.
static int refresh_outcome(const char *name, int ran, const Buf *capture, Status *st) {
  if (ran == RUN_TIMED_OUT) return REFRESH_TIMED_OUT;
  if (ran <= 0) return REFRESH_NO_CLI;
  if (!reported_token(capture)) return REFRESH_FAILED;
  collect_status(st, name);
  return st->logged_in ? REFRESH_DONE : REFRESH_FAILED;
}

// Runs the refresh CLI on the credential file of `name` into `capture`: the
// run result, or 0 with nothing run when there is no such file.
static int run_refresh_cli(const char *name, Buf *capture, int *ran) {
  char path[PATH_SIZE];
  // A cut path names some other file; the refresh CLI must never be pointed
  // at it with --force.
  int whole = name[0] ? named_creds_path(name, path) : creds_path(path);
  if (!whole || !file_exists(path)) return 0;
  ToolArgs args;
  refresh_args(&args, path);
  *ran = run_capture(&args, capture);
  return 1;
}

int refresh_account(const char *name, Status *st) {
  Buf capture = BUF_INIT;
  int ran = 0;
  if (!run_refresh_cli(name, &capture, &ran)) return REFRESH_NO_CREDENTIALS;
  int outcome = refresh_outcome(name, ran, &capture, st);
  buf_free(&capture);
  return outcome;
}

const char *refresh_code(int outcome) {
  switch (outcome) {
    case REFRESH_NO_CREDENTIALS: return ERR_NO_CREDENTIALS;
    case REFRESH_TIMED_OUT: return ERR_CLI_TIMEOUT;
    case REFRESH_NO_CLI: return ERR_CLI_UNAVAILABLE;
    case REFRESH_FAILED: return ERR_REFRESH_FAILED;
  }
  return nullptr;
}

// The answer to a refresh outcome.
static int refresh_write(int outcome, const Status *st) {
  const char *failed = "the refresh CLI did not produce a usable token; sign in again";
  const char *code = refresh_code(outcome);
  audit_refresh(code);
  switch (outcome) {
    case REFRESH_NO_CREDENTIALS:
      return refresh_failure(code, "there is no credentials file on this node; start a login first");
    case REFRESH_TIMED_OUT:
      return timeout_answer("refresh");
    case REFRESH_NO_CLI:
      return cli_failure(code, REFRESH_CLI_UNAVAILABLE);
    case REFRESH_FAILED:
      return refresh_failure(code, failed);
  }
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":true,\"refreshed\":true,");
  emit_status(&b, st);
  buf_adds(&b, "}\n");
  return json_finish(&b, 0);
}

int refresh_answer(const char *name, int ran, const Buf *capture) {
  Status st;
  return refresh_write(refresh_outcome(name, ran, capture, &st), &st);
}

int action_refresh(const Request *req) {
  Buf capture = BUF_INIT;
  int ran = 0;
  if (!run_refresh_cli(req->name, &capture, &ran)) return refresh_write(REFRESH_NO_CREDENTIALS, nullptr);
  int code = refresh_answer(req->name, ran, &capture);
  buf_free(&capture);
  return code;
}

// ---- Monitoring -------------------------------------------------------------

// A metric's # HELP and # TYPE lines. Every metric here is a gauge, and no
// help text holds a backslash or a line feed, which would need escaping.
static void metric_head(Buf *b, const char *metric, const char *help) {
  buf_adds(b, "# HELP ");
  buf_adds(b, metric);
  buf_add(b, " ", 1);
  buf_adds(b, help);
  buf_adds(b, "\n# TYPE ");
  buf_adds(b, metric);
  buf_adds(b, " gauge\n");
}

// One sample line: the metric, its one label when `label` is given, the value.
static void metric_sample(Buf *b, const char *metric, const char *label, const char *label_value, int64_t value) {
  buf_adds(b, metric);
  if (label) {
    buf_add(b, "{", 1);
    buf_adds(b, label);
    buf_add(b, "=", 1);
    buf_label(b, label_value);
    buf_add(b, "}", 1);
  }
  buf_add(b, " ", 1);
  buf_addi(b, value);
  buf_add(b, "\n", 1);
}

// A metric with one unlabelled sample.
static void metric(Buf *b, const char *name, const char *help, int64_t value) {
  metric_head(b, name, help);
  metric_sample(b, name, nullptr, nullptr, value);
}

static void emit_metrics(Buf *b, const Status *st) {
  metric_head(b, "vellumgate_build_info", "The program's version, in the label version; always 1.");
  metric_sample(b, "vellumgate_build_info", "version", VG_VERSION, 1);
  metric_head(b, "vellumgate_logged_in",
              "1 when the account holds a usable GitHub credential, else 0; account=\"\" is the default account.");
  metric_sample(b, "vellumgate_logged_in", "account", "", st->logged_in);
  for (int i = 0; i < st->account_count; i++)
    metric_sample(b, "vellumgate_logged_in", "account", st->accounts[i].name, st->accounts[i].logged_in);
  // A signed-out node has no token in use, whatever an old token cache says
  // (the status answer shows it no expiry either).
  if (st->logged_in && st->expires_at > 0)
    metric(b, "vellumgate_token_expiry_timestamp_seconds",
           "When the node's derived Copilot token expires, in Unix seconds; absent when there is none.",
           st->expires_at);
  metric(b, "vellumgate_token_expired", "1 when the node is signed in and its derived Copilot token has expired.",
         st->expired);
  metric_head(b, "vellumgate_login_pending", "1 while a device login of the account is under way.");
  metric_sample(b, "vellumgate_login_pending", "account", "", st->pending);
  metric(b, "vellumgate_login_cli_present", "1 when the login CLI could be run, else 0.", st->cli_present);
  metric(b, "vellumgate_login_cli_timeout",
         "1 when the login CLI did not answer within the tool time limit; the other values are then what the files "
         "say.",
         st->cli_timeout);
  metric(b, "vellumgate_named_accounts", "The named accounts on the node (at most 64 are listed).", st->account_count);
}

int action_metrics(const Request *) {
  Status st;
  collect_status(&st, "");
  Buf b = BUF_INIT;
  emit_metrics(&b, &st);
  return metrics_finish(&b, 0);
}

int action_health(const Request *req) {
  Status st;
  collect_status(&st, req->name);
  const char *reason = health_reason(&st, req->min_valid);
  Buf b = BUF_INIT;
  buf_adds(&b, reason ? "{\"ok\":true,\"healthy\":false,\"reason\":" : "{\"ok\":true,\"healthy\":true");
  if (reason) buf_json(&b, reason);
  buf_adds(&b, ",\"account\":");
  buf_json(&b, st.account);
  buf_adds(&b, st.logged_in ? ",\"logged_in\":true" : ",\"logged_in\":false");
  buf_adds(&b, ",\"expires_in_sec\":");
  buf_addi(&b, st.expires_in_sec);
  buf_adds(&b, ",\"min_valid\":");
  buf_addi(&b, req->min_valid);
  buf_adds(&b, "}\n");
  // Probes and load balancers read the HTTP status alone.
  if (reason) return json_finish_status(&b, 503, "Service Unavailable", 0);
  return json_finish(&b, 0);
}
