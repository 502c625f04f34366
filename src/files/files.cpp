// files.cpp: state file locations and whole-file reading.
#include "files/files.h"

#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "platform/platform.h"

const char *env_override(const char *name) {
  const char *v = getenv(name);
  return (v && v[0]) ? v : nullptr;
}

const char *home_dir(void) {
  static char home[512];
  return plat_home_dir(home, sizeof home) ? home : nullptr;
}

// ---- Account names ------------------------------------------------------------

namespace {

int name_char_ok(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 in any case, alone or before a
// ".": Windows opens the device whatever folder the name stands in.
int is_device_name(const char *name) {
  size_t stem = strcspn(name, ".");
  static const char *const THREE[] = {"CON", "PRN", "AUX", "NUL"};
  if (stem == 3) {
    for (const char *device : THREE)
      if (plat_prefix_nocase(name, device, 3)) return 1;
    return 0;
  }
  if (stem != 4 || name[3] < '0' || name[3] > '9') return 0;
  return plat_prefix_nocase(name, "COM", 3) || plat_prefix_nocase(name, "LPT", 3);
}

}  // namespace

int name_is_valid(const char *name) {
  size_t n = strlen(name);
  if (n == 0) return 1;
  // A leading "-" would reach the login CLI as an option.
  if (n > 64 || name[0] == '.' || name[0] == '-') return 0;
  for (size_t i = 0; i < n; i++)
    if (!name_char_ok((unsigned char)name[i])) return 0;
  return !is_device_name(name);
}

int account_of_file(const char *file, char *name, size_t size) {
  VG_ASSERT(size >= 65);
  name[0] = '\0';
  size_t n = strlen(file);
  if (n <= 5 || n - 5 > 64 || n - 5 >= size) return 0;
  const char *suffix = file + n - 5;
  if (PLAT_NAMES_IGNORE_CASE ? !plat_prefix_nocase(suffix, ".json", 5) : strcmp(suffix, ".json") != 0) return 0;
  memcpy(name, file, n - 5);
  name[n - 5] = '\0';
  if (name_is_valid(name)) return 1;
  name[0] = '\0';
  return 0;
}

namespace {

const char SEP[2] = {PLAT_SEP, '\0'};

// Puts the pieces one after another into `out`: 1 when the whole path fits,
// else "" and 0. The first piece is a directory or a whole path, never ""
// when it could be built; an empty one was not, and nothing under it can be.
// `out` must not be one of the pieces.
int join(char out[PATH_SIZE], const char *a, const char *b = "", const char *c = "", const char *d = "",
         const char *e = "") {
  out[0] = '\0';
  if (!a[0]) return 0;
  const char *pieces[] = {a, b, c, d, e};
  size_t len = 0;
  for (const char *piece : pieces) {
    size_t n = strlen(piece);
    if (n >= PATH_SIZE - len) {
      out[0] = '\0';
      return 0;
    }
    memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
  return 1;
}

// The Copilot directory followed by `leaf`.
int in_copilot_dir(const char *leaf, char out[PATH_SIZE]) {
  char dir[PATH_SIZE];
  copilot_dir(dir);
  return join(out, dir, leaf);
}

// A directory under home/.claude; none without a home.
int claude_dir(const char *override_var, const char *leaf, char out[PATH_SIZE]) {
  const char *over = env_override(override_var);
  if (over) return join(out, over);
  const char *home = home_dir();
  out[0] = '\0';
  return home && home[0] && join(out, home, SEP, ".claude", SEP, leaf);
}

int env_dir(char out[PATH_SIZE]) { return claude_dir("COPILOT_ENV_DIR", "drevalin-env", out); }

}  // namespace

int dir_of(const char *path, char out[PATH_SIZE]) {
  out[0] = '\0';
  if (!path) return 1;
  // The separator is sought in the whole path: a directory is whole or absent.
  size_t n = plat_dir_len(path);
  if (n >= PATH_SIZE) return 0;
  memcpy(out, path, n);
  out[n] = '\0';
  return 1;
}

int copilot_dir(char out[PATH_SIZE]) {
  const char *creds = env_override("COPILOT_CREDS_PATH");
  if (creds) {
    if (!dir_of(creds, out)) return 0;
    if (out[0]) return 1;
  }
  const char *home = home_dir();
  out[0] = '\0';
  return home && home[0] && join(out, home, SEP, ".copilot", SEP);
}

int creds_path(char out[PATH_SIZE]) {
  const char *creds = env_override("COPILOT_CREDS_PATH");
  if (creds) return join(out, creds);
  return in_copilot_dir(".credentials.json", out);
}

int config_path(char out[PATH_SIZE]) { return in_copilot_dir("config.json", out); }

int token_cache_path(char out[PATH_SIZE]) { return in_copilot_dir(".copilot-token-cache.json", out); }

int accounts_dir(char out[PATH_SIZE]) {
  const char *over = env_override("COPILOT_ACCOUNTS_DIR");
  if (over) return join(out, over);
  return in_copilot_dir("accounts", out);
}

int named_creds_path(const char *name, char out[PATH_SIZE]) {
  char dir[PATH_SIZE];
  accounts_dir(dir);
  return join(out, dir, SEP, name, ".json");
}

int profile_path(char out[PATH_SIZE]) {
  char dir[PATH_SIZE];
  env_dir(dir);
  return join(out, dir, SEP, "copilot.txt");
}

int pending_dir(char out[PATH_SIZE]) { return claude_dir("COPILOT_PENDING_DIR", ".login-pending", out); }

int pending_marker_path(const char *name, char out[PATH_SIZE]) {
  char dir[PATH_SIZE];
  pending_dir(dir);
  return join(out, dir, SEP, "copilot-", name[0] ? name : "default", ".json");
}

// A text of read_file lies TEXT_OFFSET bytes into a heap block whose size
// is stored in front of it, so that release_file knows what it holds.
namespace {

constexpr size_t TEXT_OFFSET = 16;  // keeps the text as aligned as malloc's blocks
// Blocks this large are fresh memory as a rule, worth mapping in at once.
constexpr size_t PREFAULT_MIN = (size_t)64 << 10;

// The one block kept from the last text given back.
char *spare_block;

size_t block_size(const char *block) {
  size_t n;
  memcpy(&n, block, sizeof n);
  return n;
}

// A block for a text of `size` bytes and its NUL: the spare when it is large
// enough, else a new one.
char *take_block(size_t size) {
  size_t need = TEXT_OFFSET + size + 1;
  if (spare_block && block_size(spare_block) >= need) {
    char *block = spare_block;
    spare_block = nullptr;
    return block;
  }
  char *block = (char *)malloc(need);
  if (!block) {
    note_no_memory();  // the file must not read as absent
    return nullptr;
  }
  memcpy(block, &need, sizeof need);
  if (need >= PREFAULT_MIN) plat_prefault(block, need);
  return block;
}

// Keeps the larger of `block` and the spare; frees the other.
void keep_block(char *block) {
  if (spare_block && block_size(spare_block) >= block_size(block)) {
    free(block);
    return;
  }
  free(spare_block);
  spare_block = block;
}

}  // namespace

char *read_file(const char *path, size_t *len) {
  if (!path || !path[0]) return nullptr;
  PlatFile file;
  if (!plat_open_regular(&file, path, READ_FILE_MAX)) return nullptr;
  size_t size = (size_t)file.size;
  char *block = take_block(size);
  char *text = block ? block + TEXT_OFFSET : nullptr;
  int ok = text && plat_read_all(&file, text);
  plat_close_file(&file);
  if (!ok) {
    if (block) keep_block(block);
    return nullptr;
  }
  text[size] = '\0';
  if (len) *len = size;
  return text;
}

void release_file(char *text) {
  if (text) keep_block(text - TEXT_OFFSET);
}

int file_exists(const char *path) { return path && path[0] && plat_file_exists(path); }

// ---- The node password file --------------------------------------------------

namespace {

// Why the file at `path`, which plat_open_regular refused, gives no password.
PasswordFile unopened_reason(const char *path) {
  PlatFileInfo info;
  if (!plat_file_info(path, &info)) return PASSWORD_MISSING;
  return info.is_dir ? PASSWORD_FOLDER : PASSWORD_NOT_READABLE;
}

int only_blanks(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!strchr(" \t\r\n", s[i])) return 0;
  return 1;
}

}  // namespace

PasswordFile password_from_file(const char *path, char out[PASSWORD_FILE_MAX + 1]) {
  out[0] = '\0';
  PlatFile file;
  // Opened whatever its size, so that a large file is told from one that
  // cannot be read.
  if (!path || !path[0]) return PASSWORD_MISSING;
  if (!plat_open_regular(&file, path, INT64_MAX)) return unopened_reason(path);
  if (file.size > PASSWORD_FILE_MAX) {
    plat_close_file(&file);
    return PASSWORD_TOO_LARGE;
  }
  size_t size = (size_t)file.size;
  int ok = plat_read_all(&file, out);
  plat_close_file(&file);
  if (!ok) return PASSWORD_NOT_READABLE;
  out[size] = '\0';
  PasswordFile result = PASSWORD_USABLE;
  // A NUL inside would cut the password short at a byte no one can send.
  if (memchr(out, '\0', size)) result = PASSWORD_HOLDS_NUL;
  // The one line end an editor or echo leaves at the end is no part of it.
  if (size > 0 && out[size - 1] == '\n') {
    size--;
    if (size > 0 && out[size - 1] == '\r') size--;
  }
  if (result == PASSWORD_USABLE && size == 0) result = PASSWORD_EMPTY;
  if (result == PASSWORD_USABLE && only_blanks(out, size)) result = PASSWORD_BLANK;
  out[result == PASSWORD_USABLE ? size : 0] = '\0';
  return result;
}

const char *password_file_fault(PasswordFile result) {
  switch (result) {
    case PASSWORD_USABLE: break;
    case PASSWORD_MISSING: return "is missing";
    case PASSWORD_FOLDER: return "is a folder";
    case PASSWORD_NOT_READABLE: return "is not a regular file this user can read";
    case PASSWORD_TOO_LARGE: return "is larger than 4 KiB";
    case PASSWORD_HOLDS_NUL: return "holds a NUL byte";
    case PASSWORD_EMPTY: return "is empty";
    case PASSWORD_BLANK: return "holds only blanks";
  }
  return "gives a usable password";
}
