// tools.h: running the login and refresh CLIs and reading their answers.
//
// A tool is started directly, never through a command shell: its arguments
// reach it as an argument vector, byte for byte, and nothing in them is
// quoted or can be misread. One runs at a time, within a time limit; its
// standard output is captured (NUL bytes dropped; at most CAPTURE_MAX bytes,
// read in pieces of at most 2047) and its standard error discarded. The
// answer is the last output line that begins with "{".
#ifndef VG_TOOLS_H
#define VG_TOOLS_H

#include <cstddef>
#include <cstdint>

#include "files/files.h"
#include "platform/platform.h"
#include "base/buf.h"

inline constexpr size_t CAPTURE_MAX = 262144;  // 256 KiB

inline constexpr const char *LOGIN_BIN_DEFAULT = "drevalin-copilot-login";
inline constexpr const char *REFRESH_BIN_DEFAULT = "drevalin-copilot-refreshtoken";

// The time limit of one tool run, in whole seconds, unless
// VELLUMGATE_TOOL_TIMEOUT says otherwise (0: no limit).
inline constexpr int64_t TOOL_TIMEOUT_DEFAULT = 30;

// Run results.
inline constexpr int RUN_TIMED_OUT = -2;  // ran past its time limit and was ended
inline constexpr int RUN_NOT_FOUND = -1;  // not on this node, or its interpreter is not
inline constexpr int RUN_NOT_STARTED = 0; // no command name, or no process
inline constexpr int RUN_ANSWERED = 1;    // found: its output is its answer, empty when
                                          // the file could not be run

// COPILOT_LOGIN_BIN when set and not empty, else the default name.
const char *login_bin(void);
// COPILOT_REFRESH_BIN when set and not empty, else the default name.
const char *refresh_bin(void);

// The time limit in seconds: VELLUMGATE_TOOL_TIMEOUT when it is a whole
// number of seconds (decimal digits only, at most 9 of them), else
// TOOL_TIMEOUT_DEFAULT. 0 means no limit.
int64_t tool_time_limit(void);
// 1 when VELLUMGATE_TOOL_TIMEOUT is set and not empty but is no whole number
// of seconds that tool_time_limit takes, so that the default applies.
int tool_time_limit_ignored(void);

// Where the tool `name` lies: a name holding a separator is a path that must
// name an existing non-directory; a bare name is searched for on the path.
// 1 with a name that holds a separator as it stands, or the full path the
// search found, in `out`; 0 with `out` "" when there is nothing to run under
// that name.
int tool_location(const char *name, char out[PATH_SIZE]);

// ---- Argument vectors ---------------------------------------------------------
// Every tool's command line is built here and nowhere else. The vector
// points at the texts it was built from, which must outlive the run.

inline constexpr int TOOL_ARGS_MAX = 8;

struct ToolArgs {
  const char *argv[TOOL_ARGS_MAX + 1];  // argv[0] the tool's name; null-ended
  int count;
};

// The login CLI (login_bin) with `verb` ("--start", "--poll", "--cancel" or
// "--status"), "--force" when `force`, and "--name" `name` when `name` is
// not empty.
void login_args(ToolArgs *args, const char *verb, const char *name, int force);
// The refresh CLI (refresh_bin): --credentials-file `creds` --force.
void refresh_args(ToolArgs *args, const char *creds);

// ---- Environment ----------------------------------------------------------------
// A tool gets the operator's environment without the request's: the web
// front hands this program every client header as an HTTP_ variable (a
// "Proxy:" header as HTTP_PROXY, which many HTTP clients take for their
// proxy), the query with its pwd, and the node password; none of that is
// the tool's business. Dropped: BOT_PASSWORD, BOT_PASSWORD_FILE,
// QUERY_STRING, every HTTP_ variable, the other request variables of CGI
// (AUTH_TYPE, CONTENT_LENGTH, CONTENT_TYPE, GATEWAY_INTERFACE, PATH_INFO,
// PATH_TRANSLATED, REMOTE_, REQUEST_, SCRIPT_, SERVER_), REDIRECT_, under
// which Apache repeats them after an internal redirect, and what Apache,
// nginx + fcgiwrap and lighttpd add for a request: DOCUMENT_, CONTEXT_,
// UNIQUE_ID, HTTPS, SSL_ (a client certificate's names among them), FCGI_,
// H2_, H2PUSH, HTTP2, AUTHENTICATE_, and the marks Apache's BrowserMatch
// sets from the User-Agent (nokeepalive, downgrade_1_0, ...). Everything
// else stays: PATH, the home, the COPILOT_ variables, HTTPS_PROXY,
// NO_PROXY, SSL_CERT_FILE and SSL_CERT_DIR, the locale, what the system
// needs, and whatever else the operator sets for the tools, which this
// program cannot know: hence a list of what goes, not of what stays. Names
// are compared as the system compares them (Windows: any letter case).

// 1 when the variable `var` ("NAME=value") goes to the tools.
int tool_env_keeps(const char *var);

// The environment of one tool run, built whole from the program's own.
struct ToolEnv {
  const char **vars;  // the kept texts, then null; owned
  PlatEnv all;        // the program's own, which `vars` points into
};

// Builds it; 0, with nothing to free, when memory ran out (noted, so the
// run fails visibly rather than start a tool with part of its variables).
int tool_env_build(ToolEnv *env);
void tool_env_free(ToolEnv *env);

// ---- Running --------------------------------------------------------------------

// Runs the tool of `args` (with the environment above) and captures its
// output into the empty Buf `out`, trailing white space trimmed. Returns a
// run result; a run that timed out leaves `out` empty, as though the tool
// had printed nothing. The caller frees `out` whatever the result.
int run_capture(const ToolArgs *args, Buf *out);

// run_capture split where the tool has started and the caller may do other
// work before reading its output: the tool runs meanwhile, and its time
// limit counts from its start. Every started run is finished exactly once.
struct ToolRun {
  PlatProc proc;     // the tool, while `started`
  int64_t deadline;  // on plat_clock_ms, or PLAT_NO_DEADLINE
  int started;       // 1 from a successful run_start until run_finish
  int result;        // the run result when it did not start
};

// Starts the tool of `args`. Returns 1 when it started, else 0 with the run
// result in `run->result`.
int run_start(const ToolArgs *args, ToolRun *run);
// Captures the output of a run into the empty Buf `out`, as run_capture,
// waits for the tool (or ends it at its limit) and returns the run result.
int run_finish(ToolRun *run, Buf *out);

// The "{" that begins the last line starting with "{", or null.
char *last_json_line(const Buf *capture);

#endif
