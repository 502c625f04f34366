// tools.h: running the login and refresh CLIs and reading their answers.
//
// A tool runs through the command shell, one at a time, with no time limit;
// its standard output is captured (at most CAPTURE_MAX bytes, read in pieces
// of at most 2047) and its standard error discarded. The answer is the last
// output line that begins with "{".
//
// Quoting never cuts: a command name or argument that would not fit its
// buffer whole is not run at all, and the tool then reads as not on this node.
#ifndef VG_TOOLS_H
#define VG_TOOLS_H

#include <cstddef>

#include "platform/platform.h"
#include "respond/respond.h"

inline constexpr size_t CAPTURE_MAX = 262144;  // 256 KiB
inline constexpr size_t ARGS_SIZE = 160;       // a login CLI argument string
inline constexpr size_t CMDLINE_SIZE = 4096;   // the whole shell command line

inline constexpr const char *LOGIN_BIN_DEFAULT = "drevalin-copilot-login";
inline constexpr const char *REFRESH_BIN_DEFAULT = "drevalin-copilot-refreshtoken";

// Run results.
inline constexpr int RUN_NOT_FOUND = -1;  // not on this node (or exit code 127)
inline constexpr int RUN_NOT_STARTED = 0; // no command name, or no shell
inline constexpr int RUN_RAN = 1;

// COPILOT_LOGIN_BIN when set and not empty, else the default name.
const char *login_bin(void);
// COPILOT_REFRESH_BIN when set and not empty, else the default name.
const char *refresh_bin(void);

// 1 when `name` can be found: a name holding a separator is a path that must
// name an existing non-directory; a bare name is searched for on the path.
int bin_available(const char *name);

// Writes `src` (null taken as "") into `dst` as one double-quoted shell
// argument, escaping the bytes the platform's shell would interpret. Returns
// 1 when the whole text fit; 0 when it was cut (the closing quote is still
// written). `size` is at least 3.
int shell_quote_into(const char *src, char *dst, size_t size);

// The argument string of one login CLI call: `verb`, " --force" when `force`,
// " --name " and the quoted name when `name` is not empty. 0 when cut.
int cli_args(char out[ARGS_SIZE], const char *name, int force, const char *verb);

// Runs `bin` with `args` (may be "") and captures its output into the empty
// Buf `out`, trailing white space trimmed. Returns a run result. The caller
// frees `out` whatever the result.
int run_capture(const char *bin, const char *args, Buf *out);

// ---- A run in two halves ----------------------------------------------------
// run_capture split where the tool has started and the caller may do other
// work before reading its output: the tool runs meanwhile. Every started run
// is finished exactly once.

// A tool started by run_start and not yet waited for.
struct ToolRun {
  PlatProc proc;  // the shell running it, while `started`
  int started;    // 1 from a successful run_start until run_finish
  int result;     // the run result when it did not start
};

// Starts `bin` with `args` as run_capture does. Returns 1 when it started,
// else 0 with the run result in `run->result`.
int run_start(const char *bin, const char *args, ToolRun *run);
// Captures the output of a run into the empty Buf `out`, as run_capture,
// waits for the tool and returns the run result.
int run_finish(ToolRun *run, Buf *out);

// The "{" that begins the last line starting with "{", or null.
char *last_json_line(const Buf *capture);

#endif
