// tools.cpp: the tool runner.
#include "tools/tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "files/files.h"
#include "jsonscan/jsonscan.h"
#include "platform/platform.h"

const char *login_bin(void) {
  const char *v = env_override("COPILOT_LOGIN_BIN");
  return v ? v : LOGIN_BIN_DEFAULT;
}

const char *refresh_bin(void) {
  const char *v = env_override("COPILOT_REFRESH_BIN");
  return v ? v : REFRESH_BIN_DEFAULT;
}

// The limit VELLUMGATE_TOOL_TIMEOUT sets, or -1 when it is set but sets none.
static int64_t limit_from_env(void) {
  const char *v = getenv("VELLUMGATE_TOOL_TIMEOUT");
  if (!v || !v[0]) return TOOL_TIMEOUT_DEFAULT;
  int64_t seconds = 0;
  int digits = 0;
  for (; *v; v++, digits++) {
    if (*v < '0' || *v > '9' || digits == 9) return -1;
    seconds = seconds * 10 + (*v - '0');
  }
  return seconds;
}

int64_t tool_time_limit(void) {
  int64_t limit = limit_from_env();
  return limit >= 0 ? limit : TOOL_TIMEOUT_DEFAULT;
}

int tool_time_limit_ignored(void) { return limit_from_env() < 0; }

// Where the tool of `name` lies: a name with a separator as it stands, a
// bare name where the search finds it. 0 when there is nothing to run.
static int tool_path(const char *name, char found[PATH_SIZE], const char **path) {
  if (plat_name_is_path(name)) {
    *path = name;
    return file_exists(name);
  }
  *path = found;
  return plat_search_path(name, found, PATH_SIZE);
}

int tool_location(const char *name, char out[PATH_SIZE]) {
  out[0] = '\0';
  const char *path;
  if (!name || !name[0] || !tool_path(name, out, &path)) return 0;
  if (path == out) return 1;
  // A path name too long to hold whole is named by none.
  if (strlen(path) >= PATH_SIZE) return 0;
  snprintf(out, PATH_SIZE, "%s", path);
  return 1;
}

static void add_arg(ToolArgs *args, const char *arg) {
  VG_ASSERT(args->count < TOOL_ARGS_MAX);
  args->argv[args->count++] = arg;
  args->argv[args->count] = nullptr;
}

void login_args(ToolArgs *args, const char *verb, const char *name, int force) {
  args->count = 0;
  add_arg(args, login_bin());
  add_arg(args, verb);
  if (force) add_arg(args, "--force");
  if (name[0]) {
    add_arg(args, "--name");
    add_arg(args, name);
  }
}

void refresh_args(ToolArgs *args, const char *creds) {
  args->count = 0;
  add_arg(args, refresh_bin());
  add_arg(args, "--credentials-file");
  add_arg(args, creds);
  add_arg(args, "--force");
}

// ---- Environment ----------------------------------------------------------------

// 1 when the name that `var` begins with (up to its "=") is `name`, or
// begins with it when `prefix`.
static int name_is(const char *var, const char *name, int prefix) {
  size_t n = strlen(name);
  int same = PLAT_ENV_NAMES_NOCASE ? plat_prefix_nocase(var, name, n) : strncmp(var, name, n) == 0;
  return same && (prefix || var[n] == '=');
}

// The request's variables (tools.h says which and why); a name ending in
// "_" stands for every name that begins with it. Apache hands a CGI program
// its BrowserMatch marks with "-" and "." turned into "_".
static const char *const REQUEST_VARS[] = {
    // CGI
    "BOT_PASSWORD", "BOT_PASSWORD_FILE", "QUERY_STRING", "HTTP_", "AUTH_TYPE", "CONTENT_LENGTH",
    "CONTENT_TYPE", "GATEWAY_INTERFACE", "PATH_INFO", "PATH_TRANSLATED", "REMOTE_", "REQUEST_",
    "SCRIPT_", "SERVER_", "REDIRECT_",
    // the servers
    "DOCUMENT_", "CONTEXT_", "UNIQUE_ID", "HTTPS", "SSL_", "FCGI_", "H2_", "H2PUSH", "HTTP2",
    "AUTHENTICATE_",
    // Apache's BrowserMatch marks
    "downgrade_1_0", "force_gzip", "force_no_vary", "force_response_1_0", "gzip_only_text_html",
    "no_gzip", "no_cache", "nokeepalive", "prefer_language", "redirect_carefully",
    "suppress_error_charset", "ssl_unclean_shutdown", "ssl_accurate_shutdown",
};

// The operator's own among them: where OpenSSL, and the tools built on it,
// find the certificate authorities (a proxy that inspects TLS needs its
// own). No server sets these for a request.
static const char *const OPERATOR_VARS[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};

int tool_env_keeps(const char *var) {
  for (const char *name : OPERATOR_VARS)
    if (name_is(var, name, 0)) return 1;
  for (const char *name : REQUEST_VARS) {
    size_t n = strlen(name);
    if (name_is(var, name, name[n - 1] == '_')) return 0;
  }
  return 1;
}

int tool_env_build(ToolEnv *env) {
  env->vars = nullptr;
  if (!plat_env_open(&env->all)) return 0;
  env->vars = (const char **)malloc((env->all.count + 1) * sizeof *env->vars);
  if (!env->vars) {
    note_no_memory();
    plat_env_close(&env->all);
    return 0;
  }
  size_t kept = 0;
  for (size_t i = 0; i < env->all.count; i++)
    if (tool_env_keeps(env->all.vars[i])) env->vars[kept++] = env->all.vars[i];
  env->vars[kept] = nullptr;
  return 1;
}

void tool_env_free(ToolEnv *env) {
  free(env->vars);
  env->vars = nullptr;
  plat_env_close(&env->all);
}

// ---- Capturing ------------------------------------------------------------------

// The tool's output in pieces that end after a line feed, at the end of the
// output, or at PIECE_MAX bytes, whichever comes first: a line is judged as
// a whole, and a line longer than a piece is judged piece by piece.
inline constexpr size_t PIECE_MAX = 2047;

struct PieceReader {
  PlatProc *proc;
  int64_t deadline;
  int timed_out;
  char buffered[4096];
  size_t next, end;
  int done;  // the output ended or could not be read
};

// The next piece into `piece` (room for PIECE_MAX bytes and a NUL). 0 when
// the output ended before a byte of it, or on a read error.
static int read_piece(PieceReader *r, char *piece, size_t *count) {
  size_t got = 0;
  while (got < PIECE_MAX) {
    if (r->next == r->end) {
      if (r->done) break;
      long n = plat_proc_read(r->proc, r->buffered, sizeof r->buffered, r->deadline);
      if (n <= 0) {
        r->done = 1;
        r->timed_out = n == PROC_TIMED_OUT;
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

// Drops the NUL bytes of the `n`-byte piece in place and gives what is left.
// A NUL means nothing in a tool's text, and kept it would end the capture
// for every reader there and hide the answer line after it.
static size_t drop_nul(char *piece, size_t n) {
  char *to = (char *)memchr(piece, '\0', n);
  if (!to) return n;
  for (const char *from = to; from < piece + n; from++)
    if (*from) *to++ = *from;
  return (size_t)(to - piece);
}

// Reads the tool's output in pieces until its end or the cap; the piece that
// would cross the cap is dropped and nothing after it is read. A piece
// counts without its NUL bytes, which are dropped. 1 when the deadline
// passed first.
static int capture_output(PlatProc *proc, int64_t deadline, Buf *out) {
  PieceReader reader;  // its buffer is filled before it is read
  reader.proc = proc;
  reader.deadline = deadline;
  reader.timed_out = 0;
  reader.next = reader.end = 0;
  reader.done = 0;
  char piece[PIECE_MAX + 1];
  size_t got, total = 0;
  while (read_piece(&reader, piece, &got)) {
    size_t n = drop_nul(piece, got);
    total += n;
    if (total > CAPTURE_MAX) break;
    buf_add(out, piece, n);
  }
  return reader.timed_out;
}

// A tool's trailing newline and any white space before it go, as isspace in
// the C locale counts it: blank, tab, LF, VT, FF, CR.
static void trim_capture(Buf *out) { buf_cut(out, text_trimmed_len(buf_text(out), out->len, " \t\n\v\f\r")); }

static int64_t deadline_from_now(void) {
  int64_t limit = tool_time_limit();
  return limit > 0 ? plat_clock_ms() + limit * 1000 : PLAT_NO_DEADLINE;
}

int run_start(const ToolArgs *args, ToolRun *run) {
  run->started = 0;
  run->result = RUN_NOT_STARTED;
  const char *name = args->argv[0];
  if (!name || !name[0]) return 0;
  char found[PATH_SIZE];
  const char *path;
  run->result = RUN_NOT_FOUND;
  if (!tool_path(name, found, &path)) return 0;
  // Built afresh for each run, and whole: a tool started without some of
  // the operator's variables would fail in ways no answer explains.
  ToolEnv env;
  run->result = RUN_NOT_STARTED;
  if (!tool_env_build(&env)) return 0;
  run->deadline = deadline_from_now();
  int started = plat_proc_start(&run->proc, path, args->argv, env.vars);
  tool_env_free(&env);
  // Nothing under that name: the tool is not on this node. A file that is
  // there but cannot be run is a tool that gave no answer, which the caller
  // reports as such rather than as a missing tool.
  if (started == PROC_NO_PROGRAM) run->result = RUN_NOT_FOUND;
  else if (started == PROC_NOT_RUNNABLE) run->result = RUN_ANSWERED;
  else run->result = RUN_NOT_STARTED;
  run->started = started == PROC_STARTED;
  return run->started;
}

int run_finish(ToolRun *run, Buf *out) {
  if (!run->started) return run->result;
  int timed_out = capture_output(&run->proc, run->deadline, out);
  int end = plat_proc_finish(&run->proc, run->deadline);
  run->started = 0;
  if (timed_out || end == PROC_DEADLINE) {
    buf_free(out);  // whatever came before the limit is no answer
    run->result = RUN_TIMED_OUT;
    return run->result;
  }
  trim_capture(out);
  run->result = end == PROC_EXIT_NOT_FOUND ? RUN_NOT_FOUND : RUN_ANSWERED;
  return run->result;
}

int run_capture(const ToolArgs *args, Buf *out) {
  ToolRun run;
  run_start(args, &run);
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
