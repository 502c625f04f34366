// actions.h: the request actions.
//
// Each handler takes the request record the front has read and checked,
// writes the whole answer (headers, blank line, JSON body) to standard
// output and returns the process exit code: 0 for a success answer, 1 for
// an error answer. A tool that runs past its time limit is answered with
// "cli_timeout".
#ifndef VG_ACTIONS_H
#define VG_ACTIONS_H

#include <cstdint>

#include "respond/respond.h"
#include "status/status.h"

// The verification page the login CLI points at when it names none.
inline constexpr const char *DEFAULT_VERIFY_URL = "https://github.com/login/device";

// The longest a start or poll answer tells a client to wait between polls,
// and the longest it says a code stays valid: a CLI's larger values are
// answered as these.
inline constexpr int64_t INTERVAL_MAX = 3600;
inline constexpr int64_t EXPIRES_IN_MAX = 86400;
// What a CLI's "slow_down" adds to the interval.
inline constexpr int64_t SLOW_DOWN_STEP = 5;

// One request, as the front read it.
struct Request {
  const char *name;  // a validated account name; "" for the default account
  int force;         // start: replace existing credentials
  int64_t min_valid; // health: seconds the derived token must stay valid; 0 when not given
};

int action_status(const Request *req);
int action_accounts(const Request *req);
int action_refresh(const Request *req);
int action_start(const Request *req);
int action_poll(const Request *req);
int action_cancel(const Request *req);
// The node for Prometheus, in the text exposition format 0.0.4: the default
// account's status and each named account's sign-in, from one status
// collection. The account name is not used: the answer is the node's.
int action_metrics(const Request *req);
// Whether the account can serve (health_reason, status.h): HTTP 200 with
// "healthy":true, else 503 with "healthy":false and the reason. Both are
// answers, not errors: exit code 0.
int action_health(const Request *req);

// The second half of start, poll and refresh: the answer built from the
// tool's run result (a RUN_ value of tools.h) and its captured output. Each
// writes the whole answer and returns the exit code; the capture stays the
// caller's. Split from running the tool so that any tool output can be
// answered; a poll that is done and a refresh that took answer with the
// status, which runs the login CLI once more (collect_status).
int start_answer(int ran, const Buf *capture);
int poll_or_status_answer(const char *name, int ran, const Buf *capture);
int refresh_answer(const char *name, int ran, const Buf *capture);

// ---- The work behind the answers ------------------------------------------------
// The operator's commands (src/commands) do what the actions do and print
// it for a person: they call these, which the actions' answers are built
// from, so a command and an action never disagree.

// What a login CLI start or poll came to, read by the rules of the actions.
struct LoginReply {
  int ok;                // 1: a usable answer; else `error` and `detail` say why
  char error[512];       // the failure code the action answers with
  char detail[512];      // its sentence
  char verify_url[512];  // start: the CLI's, else DEFAULT_VERIFY_URL
  char user_code[96];    // start: never empty when ok
  char flow[64];         // start: the CLI's, else "device_code"
  char hint[512];        // start: the CLI's, else the page's hint
  long long interval;    // start, and a pending poll: seconds, 5 when the CLI gave none, 1 to INTERVAL_MAX
  long long expires_in;  // start: seconds, 900 when the CLI gave none, 1 to EXPIRES_IN_MAX
  int done;              // poll: the login is complete
};
// `ran` and `capture` as run_capture gave them for "--start" or "--poll".
void read_start_reply(int ran, const Buf *capture, LoginReply *r);
void read_poll_reply(int ran, const Buf *capture, LoginReply *r);

// Appends the body of the status answer for `name`, and leaves the status
// it was built from in `st`.
void status_body(Buf *b, const char *name, Status *st);
// Appends the body of the accounts answer for the collected `st`.
void accounts_body(Buf *b, const Status *st);

// What a refresh came to.
inline constexpr int REFRESH_DONE = 0;             // a new derived token; `st` shows the account signed in
inline constexpr int REFRESH_NO_CREDENTIALS = 1;   // no credential file: nothing was run
inline constexpr int REFRESH_NO_CLI = 2;           // the refresh CLI is not on this node
inline constexpr int REFRESH_TIMED_OUT = 3;        // it ran past its time limit
inline constexpr int REFRESH_FAILED = 4;           // no token, or the account still signed out
// The error code a refresh outcome is answered with; null for REFRESH_DONE.
const char *refresh_code(int outcome);
// Runs the refresh CLI on the credential file of `name` and collects the
// status afterwards into `st` (only for REFRESH_DONE).
int refresh_account(const char *name, Status *st);

#endif
