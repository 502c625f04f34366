// files.h: where the state files lie, and reading them.
//
// The program only reads files. Paths are built by formatted printing into
// PATH_SIZE-byte buffers, cut silently at PATH_SIZE - 1 bytes; the separator
// inserted is the platform's (PLAT_SEP). Overrides from the environment count
// only when set and not empty, and are read afresh at every call.
#ifndef VG_FILES_H
#define VG_FILES_H

#include <cstddef>

inline constexpr size_t PATH_SIZE = 1024;
inline constexpr long long READ_FILE_MAX = 8 * 1024 * 1024;  // 8 MiB, accepted

// The environment value of `name` when set and not empty, else null.
const char *env_override(const char *name);

// ---- Locations --------------------------------------------------------------

// The home directory, in a static 512-byte buffer overwritten at every call;
// null when there is none.
const char *home_dir(void);
// The directory part of `path` with its trailing separator, or "".
void dir_of(const char *path, char out[PATH_SIZE]);
// The Copilot directory: the directory of COPILOT_CREDS_PATH, else
// home/.copilot/, else .copilot/ ; always ends with a separator.
void copilot_dir(char out[PATH_SIZE]);
// The default credential file: COPILOT_CREDS_PATH, else copilot_dir + ".credentials.json".
// Returns 0 when the path had to be cut.
int creds_path(char out[PATH_SIZE]);
// The accounts directory: COPILOT_ACCOUNTS_DIR, else copilot_dir + "accounts".
void accounts_dir(char out[PATH_SIZE]);
// The environment directory: COPILOT_ENV_DIR, else home/.claude/drevalin-env.
void env_dir(char out[PATH_SIZE]);
// The pending directory: COPILOT_PENDING_DIR, else home/.claude/.login-pending.
void pending_dir(char out[PATH_SIZE]);
// A named account's credential file: accounts_dir, separator, name, ".json".
// Returns 0 when the path had to be cut.
int named_creds_path(const char *name, char out[PATH_SIZE]);

// ---- Reading ----------------------------------------------------------------

// The whole content of a regular file of at most READ_FILE_MAX bytes as a
// NUL-terminated text, or null: for a null or empty path, a missing,
// unreadable, over-large or short-read file, and anything that is not a
// regular file (a directory, a FIFO, a device). Give the text back with
// release_file, never free.
// `len`, when given, receives the file's size: the text's last NUL lies
// there (the content may hold others).
char *read_file(const char *path, size_t *len = nullptr);
// Takes back a text of read_file (null is fine). Its memory serves the next
// read_file that fits: a status reads several large files one after another,
// and fresh memory costs a page fault and a zeroed page every 4 KiB.
void release_file(char *text);
// 1 when `path` names an existing file that is not a directory.
int file_exists(const char *path);

#endif
