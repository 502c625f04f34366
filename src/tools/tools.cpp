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
  return plat_search_path(name, nullptr, 0);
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

// The tool's output as fgets gives it: pieces that end after a line feed,
// at the end of the output, or at PIECE_MAX bytes, whichever comes first.
inline constexpr size_t PIECE_MAX = 2047;

struct PieceReader {
  PlatProc *proc;
  char buffered[4096];
  size_t next, end;
  int done;  // the output ended or could not be read
};

// The next piece into `piece` (room for PIECE_MAX bytes and a NUL). 0 when
// the output ended before a byte of it, or on a read error, as fgets.
static int read_piece(PieceReader *r, char *piece, size_t *count) {
  size_t got = 0;
  while (got < PIECE_MAX) {
    if (r->next == r->end) {
      if (r->done) break;
      long n = plat_proc_read(r->proc, r->buffered, sizeof r->buffered);
      if (n <= 0) {
        r->done = 1;
        if (n < 0) return 0;
        break;
      }
      r->next = 0;
      r->end = (size_t)n;
    }
    size_t take = r->end - r->next;
    if (take > PIECE_MAX - got) take = PIECE_MAX - got;
    const char *from = r->buffered + r->next;
    const char *lf = (const char *)memchr(from, '\n', take);
    if (lf) take = (size_t)(lf - from) + 1;
    memcpy(piece + got, from, take);
    got += take;
    r->next += take;
    if (lf) break;
  }
  if (got == 0) return 0;
  piece[got] = '\0';
  *count = got;
  return 1;
}

// Reads the tool's output in pieces until its end or the cap; the piece that
// would cross the cap is dropped and nothing after it is read. A piece
// counts up to its first NUL, as the C string it is.
static void capture_output(PlatProc *proc, Buf *out) {
  PieceReader reader;  // its buffer is filled before it is read
  reader.proc = proc;
  reader.next = reader.end = 0;
  reader.done = 0;
  char piece[PIECE_MAX + 1];
  size_t got, total = 0;
  while (read_piece(&reader, piece, &got)) {
    size_t n = strnlen(piece, got);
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

int run_start(const char *bin, const char *args, ToolRun *run) {
  run->started = 0;
  run->result = RUN_NOT_STARTED;
  if (!bin || !bin[0]) return 0;
  run->result = RUN_NOT_FOUND;
  if (!bin_available(bin)) return 0;
  // The quoted name goes straight into the command line; one that does not
  // fit there whole, or leaves no room for the rest, is never run.
  char cmdline[CMDLINE_SIZE];
  if (!shell_quote_into(bin, cmdline, sizeof cmdline)) return 0;
  size_t used = strlen(cmdline);
  int n = args[0] ? snprintf(cmdline + used, sizeof cmdline - used, " %s %s", args, PLAT_NULL_REDIRECT)
                  : snprintf(cmdline + used, sizeof cmdline - used, " %s", PLAT_NULL_REDIRECT);
  if (n < 0 || (size_t)n >= sizeof cmdline - used) return 0;
  run->result = RUN_NOT_STARTED;
  run->started = plat_proc_start(&run->proc, cmdline);
  return run->started;
}

int run_finish(ToolRun *run, Buf *out) {
  if (!run->started) return run->result;
  capture_output(&run->proc, out);
  int not_found = plat_proc_close_not_found(&run->proc);
  run->started = 0;
  trim_capture(out);
  run->result = not_found ? RUN_NOT_FOUND : RUN_RAN;
  return run->result;
}

int run_capture(const char *bin, const char *args, Buf *out) {
  ToolRun run;
  run_start(bin, args, &run);
  return run_finish(&run, out);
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
