// platform.h: every call to the operating system, and nothing else.
//
// The rest of the program includes only the C and C++ standard headers,
// base's headers and this one. Each platform has one source file beside
// this header (platform_posix.cpp, platform_win.cpp); the build picks one.
// The Windows command lines (win_cmdline.h) are plain string code, built
// on every platform so that they are tested on every platform.
//
// Conventions: int results are 1 for yes/success and 0 for no/failure;
// paths are NUL-terminated byte strings used exactly as given.
#ifndef VG_PLATFORM_H
#define VG_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/base.h"

// ---- Separators -------------------------------------------------------------

#ifdef _WIN32
inline constexpr char PLAT_SEP = '\\';
// 1 where the file system takes names that differ only in letter case for
// one file ("a.JSON" is "a.json").
inline constexpr int PLAT_NAMES_IGNORE_CASE = 1;
#else
inline constexpr char PLAT_SEP = '/';
inline constexpr int PLAT_NAMES_IGNORE_CASE = 0;
#endif

// Length of the directory part of `path`, its last separator included;
// 0 when the path holds no separator. Windows takes the last backslash,
// else the last slash; POSIX the last slash only.
size_t plat_dir_len(const char *path);

// 1 when a command name is to be taken as a path rather than searched for:
// it holds a separator (on Windows also a colon).
int plat_name_is_path(const char *name);

// ---- Environment ------------------------------------------------------------

// Writes the user's home directory into `out` (`size` bytes, at least 512)
// and returns 1; returns 0 with `out` empty when there is none.
// Windows: USERPROFILE (at most 511 bytes), else HOMEDRIVE + HOMEPATH.
// POSIX: HOME when set, not empty and at most 511 bytes.
int plat_home_dir(char *out, size_t size);

// The program's own environment as a list, for a tool's start: each
// variable one "NAME=value" text in UTF-8, in the order the system keeps
// them. Which variables a tool gets is not decided here.
struct PlatEnv {
  const char *const *vars;  // `count` texts; valid until plat_env_close
  size_t count;
  void *impl;  // owned by the platform
};

// Fills `env` and returns 1; 0, with nothing to close, when the list cannot
// be held whole (memory noted, note_no_memory).
int plat_env_open(PlatEnv *env);
void plat_env_close(PlatEnv *env);

// 1 where the system treats variable names without regard to letter case
// (Windows), so that "Http_Proxy" is the variable "HTTP_PROXY".
#ifdef _WIN32
inline constexpr int PLAT_ENV_NAMES_NOCASE = 1;
#else
inline constexpr int PLAT_ENV_NAMES_NOCASE = 0;
#endif

// ---- Files ------------------------------------------------------------------

// 1 when `path` names something that exists and is not a directory
// (links followed).
int plat_file_exists(const char *path);

// A regular file open for reading, and its size in bytes.
struct PlatFile {
  void *impl;
  int64_t size;
};

// Opens `path` when it names a regular file of at most `max_size` bytes and
// returns 1 with its size in file->size. 0, with nothing left open, when the
// path cannot be opened, is not a regular file (a FIFO or a device is
// refused without blocking on it) or is larger than `max_size`.
int plat_open_regular(PlatFile *file, const char *path, int64_t max_size);
// Reads the whole content, file->size bytes, into `dst`; 1 when all came.
int plat_read_all(PlatFile *file, char *dst);
void plat_close_file(PlatFile *file);

// A hint that `size` bytes of fresh memory at `block` are about to be
// written whole: the pages are mapped in with one call rather than faulted
// in one at a time. Does nothing where there is no such call.
void plat_prefault(char *block, size_t size);

// ---- Directory listing ------------------------------------------------------

// Every entry of one directory but "." and "..", each once, in whatever
// order the system keeps them. Which entries matter, and in what order they
// are shown, is the caller's to decide.
struct PlatListing {
  void *impl;  // owned by the platform; null when nothing is listed
};

struct PlatEntry {
  const char *name;  // valid until the next plat_list_next or plat_list_close
  int is_dir;        // 1 when the entry (links followed) is a directory
};

// Starts the listing of `dir`; 1 when it can be read, else 0 with nothing
// to close. Memory that runs out is noted (note_no_memory).
int plat_list_dir(PlatListing *list, const char *dir);
// Gives the next entry; 0 when there is none left.
int plat_list_next(PlatListing *list, PlatEntry *entry);
void plat_list_close(PlatListing *list);

// ---- Running a tool ---------------------------------------------------------

// 1 when a bare command name is found on the executable search path
// (POSIX: each PATH entry, an executable regular file; with PATH unset, the
// system's default path as confstr's _CS_PATH gives it, where the shell and
// execvp look). When `found` is not null the full path found is written
// there whole; a path that does not fit `size` bytes counts as not found.
// `found` is "" whenever the result is 0. An empty PATH entry gives the
// bare name (the working directory).
//
// Windows: as cmd.exe finds a command, folder by folder: the program's own
// folder, the system folders and the current one, then each PATH entry
// (quoted ones too; empty ones skipped). In each, the name as it stands when
// it has an extension, then the name with each extension of PATHEXT in
// order (".COM;.EXE;.BAT;.CMD" when it is unset or empty), keeping only the
// kinds a tool can be started from (.com, .exe, .bat, .cmd) and trying
// ".EXE" last when PATHEXT lacks it.
int plat_search_path(const char *name, char *found, size_t size);

// The time limits below are points on a monotonic clock, in milliseconds;
// PLAT_NO_DEADLINE waits as long as it takes.
inline constexpr int64_t PLAT_NO_DEADLINE = -1;
int64_t plat_clock_ms(void);

// One tool run: the tool is started directly, without a command shell, and
// with everything it starts it forms a group that is ended as one. Its
// standard output is a pipe to us, its standard input and error the null
// device; it inherits nothing else of ours (no descriptor or handle beyond
// those three), and on POSIX gets default signal dispositions and an empty
// signal mask.
//
// However the program ends while a run is open, the tool's group ends too:
// on POSIX an ending signal (see plat_catch_interrupts) that ends the
// program ends the group first; on Windows the system ends it with the
// program, whatever ended that. What no program can stop: a SIGKILL of the
// program on POSIX, and a tool that leaves its group on purpose.
//
// A batch file (.bat, .cmd) runs on Windows through cmd.exe, with each
// argument arriving unchanged and nothing in it read as a command; an
// argument that cannot arrive there unchanged (one holding a double quote
// or a line break) is not sent, and the start is PROC_NOT_RUNNABLE.
struct PlatProc {
  intptr_t pid;   // the tool, which leads its group; -1 when none
  int fd;         // the reading end of its output
  int pidfd;      // Linux: readable once the tool has exited; -1 elsewhere
  void *impl;     // Windows: the runner's own record
};

// plat_proc_start results.
inline constexpr int PROC_STARTED = 1;
inline constexpr int PROC_FAILED = 0;      // no process could be made
inline constexpr int PROC_NO_PROGRAM = -1; // nothing to run at `path`
inline constexpr int PROC_NOT_RUNNABLE = -2;  // there, but it cannot be run

// Starts the program at `path` with `argv` (argv[0] the name it was asked
// for, then the arguments, then null), each argument passed byte for byte,
// and with exactly the environment `envp` ("NAME=value" texts in UTF-8,
// then null).
// A file without a "#!" line that the system will not run is run by
// /bin/sh, as the shell would (Windows: a file that is no program is
// PROC_NOT_RUNNABLE). Only PROC_STARTED leaves a run to finish.
int plat_proc_start(PlatProc *proc, const char *path, const char *const argv[], const char *const envp[]);

// Reads up to `n` bytes of the tool's output as they come, waiting until
// `deadline` at most. Returns the count; 0 at the end of the output (also
// once the tool has exited, whatever it left running still holding the
// pipe, which may be waited for a moment); -1 on a read error;
// PROC_TIMED_OUT when the deadline passed. The bytes are those the tool
// wrote, a CR before an LF included.
inline constexpr long PROC_TIMED_OUT = -2;
long plat_proc_read(PlatProc *proc, char *dst, size_t n, int64_t deadline);

// plat_proc_finish results.
inline constexpr int PROC_EXITED = 0;      // ended; its answer is its output
inline constexpr int PROC_EXIT_NOT_FOUND = 1;  // exit code 127 (Windows also 9009)
inline constexpr int PROC_DEADLINE = 2;    // still running at the deadline

// Closes the pipe, waits for the tool until `deadline`, then ends whatever
// is left in its group (the tool itself too when it is still running) and
// reaps it. Every started run is finished exactly once.
int plat_proc_finish(PlatProc *proc, int64_t deadline);

// ---- Standard input -----------------------------------------------------------

// Reads up to `n` bytes of the program's standard input as they come, as
// raw bytes. Returns the count, 0 at the end of the input, -1 on an error.
// Blocks until some input, its end or an error arrives.
long plat_read_input(char *dst, size_t n);

// ---- Standard output ----------------------------------------------------------

struct PlatPiece {
  const char *data;
  size_t len;
};

// Writes the pieces to standard output in order, after anything the C
// library still holds for it: in one system call where the platform has a
// gathering write, so that an answer leaves in one piece. 1 when every byte
// went out.
int plat_write_pieces(const PlatPiece *pieces, int count);

// ---- The operator's terminal ----------------------------------------------------
// The commands an operator types outside a request (src/commands) print for
// a person and must clean up when interrupted; nothing else calls these.

// 1 when standard output is a terminal (Windows: a console).
int plat_stdout_is_terminal(void);

// 1 when the operator's terminal reads the program's text as UTF-8, so that
// characters beyond ASCII may reach it as they are. POSIX: the character
// set of the locale the environment names (LC_ALL, LC_CTYPE, LANG, as
// setlocale reads them; musl reads none set as C.UTF-8); the program's own
// locale stays "C". Windows: the console's output code page, or the
// process's own code page when standard output is no console.
int plat_terminal_utf8(void);

// 1 when standard output can take no more text, found without writing to
// it: closed, a pipe or socket whose reader has gone, a terminal hung up
// (Windows: no handle, or a pipe whose reader has gone).
int plat_stdout_gone(void);

// From this call on, an interrupt no longer ends the program at once: it
// ends the tool now running (its whole group) and is noted for
// plat_interrupted, so that the caller can tidy up (cancel a pending login)
// and choose its exit code. POSIX: the ending signals, every signal that
// ends a program by default and reports no fault of its own: SIGHUP,
// SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,
// SIGXFSZ (one the parent ignores stays ignored). Windows: Ctrl-C and
// Ctrl-Break, which the console also sends to the tool; closing the console
// ends the program as before.
void plat_catch_interrupts(void);
// The first interrupt noted since plat_catch_interrupts as a signal number
// (SIGHUP 1, SIGINT 2, SIGQUIT 3, SIGPIPE 13, SIGTERM 15, ...; Windows: 2),
// or 0 when none came.
int plat_interrupted(void);
// Waits `ms` milliseconds, or returns as soon as an interrupt is noted (at
// once when one already was).
void plat_sleep_ms(int64_t ms);

// What plat_file_info tells of a file or directory (links followed).
struct PlatFileInfo {
  int is_dir;
  int executable;    // a file this user may run (Windows: 1 for any file)
};
// 1 with `info` filled when `path` names something that exists, else 0.
int plat_file_info(const char *path, PlatFileInfo *info);

// ---- The audit trail's outlets -------------------------------------------------
// Where src/audit sends its lines; nothing else writes a log. Neither call
// reports a failure: a log that cannot be reached loses the line, and the
// request is answered as ever.

// The name VELLUMGATE_AUDIT gives the system log here: "syslog" on POSIX,
// "eventlog" on Windows.
#ifdef _WIN32
inline constexpr const char *PLAT_SYSTEM_LOG = "eventlog";
#else
inline constexpr const char *PLAT_SYSTEM_LOG = "syslog";
#endif

// How much a line matters to the one who reads the log.
inline constexpr int PLAT_LOG_INFO = 0;
inline constexpr int PLAT_LOG_WARNING = 1;

// Sends `line` (one line, without a line end) to the system log, in one
// call. POSIX: syslog(3) with the facility authpriv and the ident
// "vellumgate" with the process id (so it reaches the journal under
// systemd), priority info or warning; opens no connection before that call.
// Windows: ReportEventA to the Application event log, source "vellumgate",
// event 1, information or warning.
void plat_system_log(int severity, const char *line);
// Writes "vellumgate: ", `line` and an LF to standard error, in one write
// where the platform allows, after anything the C library holds for it.
void plat_stderr_line(const char *line);

// Who runs the program: the login name into `name` (`size` bytes; POSIX:
// LOGNAME, else USER, else ""; Windows: GetUserNameA, else "") and the
// real user id into `*uid` (POSIX; -1 on Windows, which has none). The name
// comes from the environment on POSIX, the id from the system: the id is
// the one no caller can set.
void plat_user(char *name, size_t size, long long *uid);

// Who besides a file's keepers may change it, as its permissions say. The
// keepers: POSIX its owner (its group may read it, not write it); Windows
// the Administrators group and SYSTEM. Windows reads the owner (who may
// always rewrite the access list, unless an OWNER RIGHTS entry says
// otherwise) and the access list's entries that apply to the file; a deny
// entry counts against an allow entry after it for the same account or for
// Everyone, and no other group membership is worked out, so a writer may be
// named whom another deny entry stops.
struct PlatAccess {
  int known;         // 1 when the permissions were read whole
  int others_write;  // someone besides the keepers may change it
  int others_read;   // someone outside its owner and group may read it (POSIX)
  char found[512];   // what was read, for a person; when not known, why not
  char mend[3072];   // the command that leaves writing to the keepers alone
};
// 1 with `access` filled when `path` names something that exists, else 0
// (then `known` is 0 and `found` says why).
int plat_file_access(const char *path, PlatAccess *access);

// ---- Odds and ends ----------------------------------------------------------

// The current Unix time in seconds.
int64_t plat_now(void);

// 1 when the first `n` bytes of `s` equal `prefix` with ASCII letter case
// ignored (`s` may be shorter; it then does not match).
int plat_prefix_nocase(const char *s, const char *prefix, size_t n);

#endif
