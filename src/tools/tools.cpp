// tools.cpp: the tool runner.
#include "tools/tools.h"

#include <cstdio>
#include <cstring>

#include "files/files.h"
#include "platform/platform.h"

const char *login_bin(void) {
  const char *v = env_override("COPILOT_LOGIN_BIN");
  return v ? v : LOGIN_BIN_DEFAULT;
}

const char *refresh_bin(void) {
  const char *v = env_override("COPILOT_REFRESH_BIN");
  return v ? v : REFRESH_BIN_DEFAULT;
}

int bin_available(const char *name) {
  if (!name || !name[0]) return 0;
  if (plat_name_is_path(name)) return file_exists(name);
  return plat_search_path(name);
}

int shell_quote_into(const char *src, char *dst, size_t size) {
  const unsigned char *s = (const unsigned char *)(src ? src : "");
  size_t i = 0;
  dst[i++] = '"';
  for (; *s; s++) {
    size_t need = plat_shell_must_escape(*s) ? 2 : 1;
    if (i + need + 2 > size) break;  // room for the byte(s), the quote and the NUL
    if (need == 2) dst[i++] = '\\';
    dst[i++] = (char)*s;
  }
  dst[i++] = '"';
  dst[i] = '\0';
  return *s == '\0';
}

int cli_args(char out[ARGS_SIZE], const char *name, int force, const char *verb) {
  int n = snprintf(out, ARGS_SIZE, "%s%s", verb, force ? " --force" : "");
  if (n < 0 || (size_t)n >= ARGS_SIZE) return 0;
  if (!name[0]) return 1;
  char quoted[192];
  if (!shell_quote_into(name, quoted, sizeof quoted)) return 0;
  int m = snprintf(out + n, ARGS_SIZE - (size_t)n, " --name %s", quoted);
  return m >= 0 && (size_t)(n + m) < ARGS_SIZE;
}

// Reads the tool's output in pieces until its end or the cap; the piece that
// would cross the cap is dropped and nothing after it is read.
static void capture_output(FILE *pipe, Buf *out) {
  char piece[2048];
  size_t total = 0;
  while (fgets(piece, sizeof piece, pipe)) {
    size_t n = strlen(piece);
    total += n;
    if (total > CAPTURE_MAX) break;
    buf_add(out, piece, n);
  }
}

static void trim_capture(Buf *out) {
  if (!out->data) return;
  // isspace in the C locale: blank, tab, LF, VT, FF, CR.
  while (out->len > 0) {
    char c = out->data[out->len - 1];
    if (c != ' ' && (c < '\t' || c > '\r')) break;
    out->data[--out->len] = '\0';
  }
}

int run_capture(const char *bin, const char *args, Buf *out) {
  if (!bin || !bin[0]) return RUN_NOT_STARTED;
  if (!bin_available(bin)) return RUN_NOT_FOUND;
  // Sized for a command name of any length the command line can hold, each
  // byte escaped; a name that does not fit whole is never run.
  char quoted[2 * CMDLINE_SIZE + 3];
  if (!shell_quote_into(bin, quoted, sizeof quoted)) return RUN_NOT_FOUND;
  char cmdline[CMDLINE_SIZE];
  int n = args[0] ? snprintf(cmdline, sizeof cmdline, "%s %s %s", quoted, args, PLAT_NULL_REDIRECT)
                  : snprintf(cmdline, sizeof cmdline, "%s %s", quoted, PLAT_NULL_REDIRECT);
  if (n < 0 || (size_t)n >= sizeof cmdline) return RUN_NOT_FOUND;
  FILE *pipe = plat_popen(cmdline);
  if (!pipe) return RUN_NOT_STARTED;
  capture_output(pipe, out);
  int not_found = plat_pclose_not_found(pipe);
  trim_capture(out);
  return not_found ? RUN_NOT_FOUND : RUN_RAN;
}

char *last_json_line(const Buf *capture) {
  if (!capture->data || capture->len == 0) return nullptr;
  char *data = capture->data;
  char *found = (data[0] == '{') ? data : nullptr;
  // Every later line start follows an LF.
  for (char *p = data; (p = (char *)memchr(p, '\n', capture->len - (size_t)(p - data))) != nullptr;) {
    p++;
    if ((size_t)(p - data) >= capture->len) break;
    if (*p == '{') found = p;
  }
  return found;
}
