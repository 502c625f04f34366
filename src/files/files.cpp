// files.cpp: state file locations and whole-file reading.
#include "files/files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

const char *env_override(const char *name) {
  const char *v = getenv(name);
  return (v && v[0]) ? v : nullptr;
}

const char *home_dir(void) {
  static char home[512];
  return plat_home_dir(home, sizeof home) ? home : nullptr;
}

void dir_of(const char *path, char out[PATH_SIZE]) {
  out[0] = '\0';
  if (!path) return;
  char copy[PATH_SIZE];
  snprintf(copy, sizeof copy, "%s", path);
  copy[plat_dir_len(copy)] = '\0';
  memcpy(out, copy, strlen(copy) + 1);
}

void copilot_dir(char out[PATH_SIZE]) {
  const char *creds = env_override("COPILOT_CREDS_PATH");
  if (creds) {
    dir_of(creds, out);
    if (out[0]) return;
  }
  const char *home = home_dir();
  if (home && home[0])
    snprintf(out, PATH_SIZE, "%s%c.copilot%c", home, PLAT_SEP, PLAT_SEP);
  else
    snprintf(out, PATH_SIZE, ".copilot%c", PLAT_SEP);
}

int creds_path(char out[PATH_SIZE]) {
  const char *creds = env_override("COPILOT_CREDS_PATH");
  char dir[PATH_SIZE];
  if (!creds) copilot_dir(dir);
  int n = creds ? snprintf(out, PATH_SIZE, "%s", creds) : snprintf(out, PATH_SIZE, "%s.credentials.json", dir);
  return n >= 0 && (size_t)n < PATH_SIZE;
}

void accounts_dir(char out[PATH_SIZE]) {
  const char *over = env_override("COPILOT_ACCOUNTS_DIR");
  if (over) {
    snprintf(out, PATH_SIZE, "%s", over);
    return;
  }
  char dir[PATH_SIZE];
  copilot_dir(dir);
  snprintf(out, PATH_SIZE, "%saccounts", dir);
}

// A directory under home/.claude, or under a relative .claude without a home.
static void claude_dir(const char *override_var, const char *leaf, char out[PATH_SIZE]) {
  const char *over = env_override(override_var);
  if (over) {
    snprintf(out, PATH_SIZE, "%s", over);
    return;
  }
  const char *home = home_dir();
  if (home && home[0])
    snprintf(out, PATH_SIZE, "%s%c.claude%c%s", home, PLAT_SEP, PLAT_SEP, leaf);
  else
    snprintf(out, PATH_SIZE, ".claude%c%s", PLAT_SEP, leaf);
}

void env_dir(char out[PATH_SIZE]) { claude_dir("COPILOT_ENV_DIR", "drevalin-env", out); }

void pending_dir(char out[PATH_SIZE]) { claude_dir("COPILOT_PENDING_DIR", ".login-pending", out); }

int named_creds_path(const char *name, char out[PATH_SIZE]) {
  char dir[PATH_SIZE];
  accounts_dir(dir);
  int n = snprintf(out, PATH_SIZE, "%s%c%s.json", dir, PLAT_SEP, name);
  return n >= 0 && (size_t)n < PATH_SIZE;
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
  if (!block) return nullptr;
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

int file_exists(const char *path) { return plat_file_exists(path); }
