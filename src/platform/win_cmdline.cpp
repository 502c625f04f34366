// win_cmdline.cpp: Windows command lines, made from argument vectors.
#include "platform/win_cmdline.h"

#include <cstring>

#include "base/base.h"

void cmdline_start(CmdLine *l) {
  l->len = 0;
  l->ok = 1;
  l->text[0] = '\0';
}

static void put_bytes(CmdLine *l, const char *s, size_t n) {
  VG_ASSERT(l->len < sizeof l->text && l->text[l->len] == '\0');
  if (!l->ok || n >= sizeof l->text - l->len) {
    l->ok = 0;
    return;
  }
  memcpy(l->text + l->len, s, n);
  l->len += n;
  l->text[l->len] = '\0';
}

static void put_str(CmdLine *l, const char *s) { put_bytes(l, s, strlen(s)); }

static void put_backslashes(CmdLine *l, size_t count) {
  for (size_t i = 0; i < count; i++) put_bytes(l, "\\", 1);
}

void put_crt_arg(CmdLine *l, const char *arg) {
  if (arg[0] && !strpbrk(arg, " \t\n\v\"")) {
    put_str(l, arg);
    return;
  }
  put_bytes(l, "\"", 1);
  size_t slashes = 0;
  for (const char *p = arg;; p++) {
    if (*p == '\\') {
      slashes++;
      continue;
    }
    put_backslashes(l, *p == '"' || !*p ? slashes * 2 + (*p == '"') : slashes);
    slashes = 0;
    if (!*p) break;
    put_bytes(l, p, 1);
  }
  put_bytes(l, "\"", 1);
}

// Bytes that cmd.exe and a batch file's own splitting of its arguments
// (at blanks, tabs, commas, semicolons and equals signs) take literally.
static int batch_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         (c && strchr("#$*+-./:?@\\_", c));
}

// Text inside a quoted stretch of a cmd.exe command line, where & | < > ^
// ( ) , ; = and blanks are plain bytes. Only % is still read there: each one
// is written as %%cd:~,% so that no %NAME% can form. cmd.exe keeps a % that
// does not open a variable, and %cd:~,% is an empty piece of the current
// folder's name, so what arrives is the % alone. (! is plain too: delayed
// expansion is switched off for the command.)
static void put_batch_text(CmdLine *l, const char *s) {
  for (; *s; s++) {
    if (*s == '%') put_str(l, "%%cd:~,");
    put_bytes(l, s, 1);
  }
}

int put_batch_arg(CmdLine *l, const char *arg) {
  if (strpbrk(arg, "\"\r\n")) return 0;
  size_t len = strlen(arg);
  int quote = len == 0 || arg[len - 1] == '\\';
  for (size_t i = 0; i < len && !quote; i++) quote = !batch_plain((unsigned char)arg[i]);
  if (!quote) {
    put_str(l, arg);
    return 1;
  }
  put_bytes(l, "\"", 1);
  put_batch_text(l, arg);
  size_t slashes = 0;
  while (slashes < len && arg[len - 1 - slashes] == '\\') slashes++;
  put_backslashes(l, slashes);
  put_bytes(l, "\"", 1);
  return 1;
}

// 1 when the `n` bytes at `s` are `lower` with ASCII letter case ignored.
static int same_nocase(const char *s, const char *lower, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c + ('a' - 'A'));
    if (c != lower[i]) return 0;
  }
  return 1;
}

int is_batch(const char *path) {
  size_t len = strlen(path);
  while (len > 0 && (path[len - 1] == '.' || path[len - 1] == ' ')) len--;
  return len >= 4 && (same_nocase(path + len - 4, ".bat", 4) || same_nocase(path + len - 4, ".cmd", 4));
}

int program_line(CmdLine *l, const char *const argv[]) {
  VG_ASSERT(argv[0] != nullptr);
  if (strchr(argv[0], '"')) return 0;
  put_bytes(l, "\"", 1);
  put_str(l, argv[0]);
  put_bytes(l, "\"", 1);
  for (int i = 1; argv[i]; i++) {
    put_bytes(l, " ", 1);
    put_crt_arg(l, argv[i]);
  }
  return l->ok;
}

int batch_line(CmdLine *l, const char *cmd_exe, const char *path, const char *const argv[]) {
  VG_ASSERT(argv[0] != nullptr);
  size_t len = strlen(path);
  if (strpbrk(path, "\"\r\n") || (len && path[len - 1] == '\\')) return 0;
  put_bytes(l, "\"", 1);
  put_str(l, cmd_exe);
  put_str(l, "\" /d /e:on /v:off /s /c \"\"");
  put_batch_text(l, path);
  put_bytes(l, "\"", 1);
  for (int i = 1; argv[i]; i++) {
    put_bytes(l, " ", 1);
    if (!put_batch_arg(l, argv[i])) return 0;
  }
  put_bytes(l, "\"", 1);
  return l->ok;
}
