// files.h: where the state files lie, and reading them.
//
// The program only reads files. Every path is built here, whole or not at
// all: each builder fills a PATH_SIZE-byte buffer and returns 1, or, when
// the path would not fit in PATH_SIZE - 1 bytes, leaves the empty string and
// returns 0. A path cut at its buffer names some other file; the empty
// string names none, so a reader given it sees an absent file (read_file and
// file_exists refuse the empty path). No caller puts a path together itself.
// The separator inserted is the platform's (PLAT_SEP). Overrides from the
// environment count only when set and not empty, and are read afresh at
// every call.
#ifndef VG_FILES_H
#define VG_FILES_H

#include <cstddef>
#include <cstdint>

inline constexpr size_t PATH_SIZE = 1024;
inline constexpr long long READ_FILE_MAX = 8 * 1024 * 1024;  // 8 MiB, accepted

// The environment value of `name` when set and not empty, else null.
const char *env_override(const char *name);

// ---- Account names ------------------------------------------------------------
//
// A name goes unchanged into file names and onto the login CLI's command
// line, so one rule decides which names exist: the request's name is checked
// with it, and the accounts directory lists only files it accepts.

// 1 for an account name: empty (the default account), or 1 to 64 ASCII
// letters, digits, "-", "_", "." not beginning with "." or "-", and not a
// name Windows keeps for a device (CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, in any letter case, alone or before a "."), on every platform,
// so that an account works the same on every node.
int name_is_valid(const char *name);
// 1 when the file name `file` is a named account's file: a non-empty valid
// name followed by ".json", which the file system compares as it compares
// names (exactly on POSIX, letter case ignored on Windows). The name is
// written to `name` (`size` bytes, at least 65); "" when the result is 0.
int account_of_file(const char *file, char *name, size_t size);

// ---- Locations --------------------------------------------------------------
//
// Each builder below returns 1 with the whole path, or 0 with "" (see above).

// The home directory, in a static 512-byte buffer overwritten at every call;
// null when there is none, or when it would not fit whole.
const char *home_dir(void);
// The directory part of `path` with its trailing separator; "" (and 1) when
// `path` is null or holds no separator.
int dir_of(const char *path, char out[PATH_SIZE]);
// The Copilot directory: the directory of COPILOT_CREDS_PATH, else
// home/.copilot/ ; ends with a separator unless it is "": when
// COPILOT_CREDS_PATH's directory is too long to hold, or there is neither
// that directory nor a home. Nothing is then read, rather than the files of
// some other directory (a path under no home would be read relative to
// whatever the working directory happens to be).
int copilot_dir(char out[PATH_SIZE]);
// The default credential file: COPILOT_CREDS_PATH, else copilot_dir + ".credentials.json".
int creds_path(char out[PATH_SIZE]);
// Copilot's config file: copilot_dir + "config.json".
int config_path(char out[PATH_SIZE]);
// The token cache file: copilot_dir + ".copilot-token-cache.json".
int token_cache_path(char out[PATH_SIZE]);
// The accounts directory: COPILOT_ACCOUNTS_DIR, else copilot_dir + "accounts".
int accounts_dir(char out[PATH_SIZE]);
// A named account's credential file: accounts_dir, separator, name, ".json".
int named_creds_path(const char *name, char out[PATH_SIZE]);
// The profile file: in the environment directory (COPILOT_ENV_DIR, else
// home/.claude/drevalin-env; none without a home), separator, "copilot.txt".
int profile_path(char out[PATH_SIZE]);
// The pending directory: COPILOT_PENDING_DIR, else home/.claude/.login-pending
// ("" without a home).
int pending_dir(char out[PATH_SIZE]);
// The pending marker of account `name` ("" for the default account):
// pending_dir, separator, "copilot-", the name or "default", ".json".
int pending_marker_path(const char *name, char out[PATH_SIZE]);

// ---- Reading ----------------------------------------------------------------

// The whole content of a regular file of at most READ_FILE_MAX bytes as a
// NUL-terminated text, or null: for a null or empty path, a missing,
// unreadable, over-large or short-read file, and anything that is not a
// regular file (a directory, a FIFO, a device); also when no memory could
// be had for the text, which is noted (note_no_memory) so that no
// answer reads the file as absent. Give the text back with release_file,
// never free.
// `len`, when given, receives the file's size: the text's last NUL lies
// there (the content may hold others).
char *read_file(const char *path, size_t *len = nullptr);
// Takes back a text of read_file (null is fine). Its memory serves the next
// read_file that fits: a status reads several large files one after another,
// and fresh memory costs a page fault and a zeroed page every 4 KiB.
void release_file(char *text);
// 1 when `path` names an existing file that is not a directory.
int file_exists(const char *path);

// ---- The node password file --------------------------------------------------
//
// One rule, for the gate that reads the file and the doctor that checks it:
// both name a file they refuse with the same words, and neither ever says
// what the file holds.

// The node password file: at most PASSWORD_FILE_MAX bytes, a regular file.
inline constexpr int64_t PASSWORD_FILE_MAX = 4096;

// What a password file came to: PASSWORD_USABLE, or why it gives none.
enum PasswordFile {
  PASSWORD_USABLE = 0,
  PASSWORD_MISSING,      // nothing at the path
  PASSWORD_FOLDER,       // a folder
  PASSWORD_NOT_READABLE, // not a regular file this user can read (a FIFO, a device, no permission)
  PASSWORD_TOO_LARGE,    // over PASSWORD_FILE_MAX bytes
  PASSWORD_HOLDS_NUL,    // a NUL byte, which no header or query can carry
  PASSWORD_EMPTY,        // nothing once the line end is gone
  PASSWORD_BLANK,        // only blanks (space, tab, CR, LF) once the line end is gone
};

// The node password from the file at `path`: its content without one
// trailing LF or CR LF, into `out`, and PASSWORD_USABLE; any other result
// leaves `out` "". A content of blanks only is refused like an empty one:
// such a password is a slip, and one anyone could guess.
PasswordFile password_from_file(const char *path, char out[PASSWORD_FILE_MAX + 1]);
// Why a file gives no password, in words for the operator and the 503
// answer ("is missing", ...): names neither the path nor the content.
const char *password_file_fault(PasswordFile result);

#endif
