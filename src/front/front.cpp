// front.cpp: run modes, the node password gate, parameters and dispatch.
#include "front/front.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/actions.h"
#include "commands/commands.h"
#include "page/page.h"
#include "platform/platform.h"
#include "respond/respond.h"

// ---- Query string -----------------------------------------------------------

// 1 when the pair at `p` has the key `key` followed by one of `after`
// (the NUL always counts as an end).
static int pair_has_key(const char *p, const char *key, size_t key_len, const char *after) {
  if (strncmp(p, key, key_len) != 0) return 0;
  char c = p[key_len];
  return c == '\0' || strchr(after, c) != nullptr;
}

// The start of the pair after the one at `p`, or null when none is left.
static const char *next_pair(const char *p) {
  const char *amp = strchr(p, '&');
  return (amp && amp[1]) ? amp + 1 : nullptr;
}

int query_has(const char *query, const char *key) {
  if (!query || !query[0]) return 0;
  size_t key_len = strlen(key);
  for (const char *p = query; p; p = next_pair(p))
    if (pair_has_key(p, key, key_len, "=&")) return 1;
  return 0;
}

// The value of the first `key=` pair, whole: its start, with its length in
// `len`; null when there is none.
static const char *query_value(const char *query, const char *key, size_t *len) {
  if (!query || !query[0]) return nullptr;
  size_t key_len = strlen(key);
  for (const char *p = query; p; p = next_pair(p)) {
    if (strncmp(p, key, key_len) != 0 || p[key_len] != '=') continue;
    const char *value = p + key_len + 1;
    *len = strcspn(value, "&");
    return value;
  }
  return nullptr;
}

int get_query_val(const char *query, const char *key, char *out, size_t size) {
  out[0] = '\0';
  size_t n = 0;
  const char *value = query_value(query, key, &n);
  if (!value) return 0;
  if (n > size - 1) n = size - 1;
  memcpy(out, value, n);
  out[n] = '\0';
  return 1;
}

static int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int percent_decode(const char *value, size_t n, int plus_is_blank, char *out, size_t size) {
  VG_ASSERT(size >= 1);
  out[0] = '\0';
  size_t len = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)value[i];
    if (c == '%') {
      int hi = i + 2 < n ? hex_digit((unsigned char)value[i + 1]) : -1;
      int lo = hi >= 0 ? hex_digit((unsigned char)value[i + 2]) : -1;
      // A "%" without two hex digits, or an escaped NUL, is no encoding of a
      // password (no environment value holds a NUL).
      if (lo < 0 || (hi | lo) == 0) {
        out[0] = '\0';
        return 0;
      }
      c = (unsigned char)(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      c = ' ';
    }
    if (len + 1 >= size) {  // too long to hold whole
      out[0] = '\0';
      return 0;
    }
    out[len++] = (char)c;
  }
  out[len] = '\0';
  return 1;
}

// ---- Parameters -------------------------------------------------------------

int force_flag(const char *value) { return value[0] && strchr("1ytT", value[0]) != nullptr; }

// ---- Gate -------------------------------------------------------------------

int secret_equal(const char *given, const char *secret) {
  size_t given_len = strlen(given);
  size_t secret_len = strlen(secret);
  // Walk the whole secret whatever `given` holds, so the time taken says
  // nothing about where the two first differ.
  unsigned diff = (given_len != secret_len);
  for (size_t i = 0; i < secret_len; i++) {
    unsigned char g = (unsigned char)given[i < given_len ? i : 0];
    diff |= (unsigned)(g ^ (unsigned char)secret[i]);
  }
  return diff == 0;
}

static const char *bearer_token(const char *value) {
  while (*value == ' ') value++;
  if (plat_prefix_nocase(value, "Bearer ", 7)) {
    value += 7;
    while (*value == ' ') value++;
  }
  return value;
}

// The pwd parameter, compared whole as it stands and decoded: a client
// writes a password that holds "@ # & + % / =" or a blank percent-encoded,
// a blank as "+" in a form's encoding and as "%20" elsewhere, where a "+"
// may also stand for itself. Nothing is cut, so only the password itself
// passes, whatever its length. Every form is compared whatever the others
// gave, so the time taken says nothing about which one matched.
static int pwd_passes(const char *query, const char *secret) {
  size_t n = 0;
  const char *value = query_value(query, "pwd", &n);
  if (!value) return 0;
  // Room for the value as it stands and its two decodings, none longer.
  char *room = (char *)malloc(3 * (n + 1));
  if (!room) return 0;  // refused: the gate never opens for want of memory
  char *raw = room, *form = room + n + 1, *plain = room + 2 * (n + 1);
  memcpy(raw, value, n);
  raw[n] = '\0';
  int form_ok = percent_decode(value, n, 1, form, n + 1);
  int plain_ok = percent_decode(value, n, 0, plain, n + 1);
  int pass = secret_equal(raw, secret);
  pass |= form_ok & secret_equal(form, secret);
  pass |= plain_ok & secret_equal(plain, secret);
  free(room);
  return pass;
}

// The content of the node password file, which stays in a static buffer
// for the run.
static char file_secret[PASSWORD_FILE_MAX + 1];

int password_from_file(const char *path, char out[PASSWORD_FILE_MAX + 1]) {
  out[0] = '\0';
  PlatFile file;
  if (!plat_open_regular(&file, path, PASSWORD_FILE_MAX)) return 0;
  size_t size = (size_t)file.size;
  int ok = plat_read_all(&file, out);
  plat_close_file(&file);
  // A NUL inside would cut the password short at a byte no one can send.
  if (!ok || memchr(out, '\0', size)) {
    out[0] = '\0';
    return 0;
  }
  // The one line end an editor or echo leaves at the end is no part of it.
  if (size > 0 && out[size - 1] == '\n') {
    size--;
    if (size > 0 && out[size - 1] == '\r') size--;
  }
  out[size] = '\0';
  return size > 0;
}

int gate_secret(const char **secret) {
  *secret = getenv("BOT_PASSWORD");
  if (*secret && (*secret)[0]) return 1;
  *secret = nullptr;
  const char *path = getenv("BOT_PASSWORD_FILE");
  if (!path || !path[0]) return 1;
  if (!password_from_file(path, file_secret)) return 0;
  *secret = file_secret;
  return 1;
}

int gate_check(void) {
  const char *secret;
  if (!gate_secret(&secret)) return GATE_UNCONFIGURED;
  if (!secret) return GATE_PASSED;
  const char *header = getenv("HTTP_X_BOT_PASSWORD");
  if (header && secret_equal(header, secret)) return GATE_PASSED;
  const char *auth = getenv("HTTP_AUTHORIZATION");
  if (auth && secret_equal(bearer_token(auth), secret)) return GATE_PASSED;
  return pwd_passes(getenv("QUERY_STRING"), secret) ? GATE_PASSED : GATE_REFUSED;
}

// nosniff as on every other answer: a browser must not read the refusal as
// anything but the JSON it is.
static const char REFUSAL[] =
    "Status: 401 Unauthorized\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n"
    "{\"ok\":false,\"error\":\"invalid node password\"}\n";

static const char UNCONFIGURED_DETAIL[] =
    "BOT_PASSWORD_FILE names no usable node password (missing, unreadable, not a regular file, over 4 KiB or "
    "empty); every request is refused until it does";

// ---- Request body -------------------------------------------------------------

inline constexpr size_t BODY_MAX = 1 << 20;

size_t body_length(const char *content_length, size_t cap) {
  if (!content_length || !content_length[0]) return 0;
  size_t n = 0;
  for (const char *p = content_length; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    if (n < cap) n = n * 10 + (size_t)(*p - '0');
  }
  return n < cap ? n : cap;
}

void drain_request_body(void) {
  size_t left = body_length(getenv("CONTENT_LENGTH"), BODY_MAX);
  char sink[16384];
  while (left > 0) {
    long got = plat_read_input(sink, left < sizeof sink ? left : sizeof sink);
    if (got <= 0) return;  // the body ended early, or cannot be read
    left -= (size_t)got;
  }
}

// ---- Dispatch ---------------------------------------------------------------

// One row says all there is about an action: its name and its handler.
struct Route {
  const char *action;
  int (*handler)(const Request *req);
};

static const Route ROUTES[] = {
    {"", action_status},           {"status", action_status},   {"start", action_start},
    {"poll", action_poll},         {"cancel", action_cancel},   {"refresh", action_refresh},
    {"accounts", action_accounts},
};

static int dispatch(const char *action, const Request *req) {
  for (const Route &r : ROUTES)
    if (strcmp(r.action, action) == 0) return r.handler(req);
  emit_error(404, "Not Found", "unknown_action", action);
  return 1;
}

static const char DISCOVERY[] = "{\"name\":\"copilot\",\"desc\":\"Copilot login\"}";
static const char VERSION_LINE[] = "vellumgate " VG_VERSION;

// The first argument, when it is the caller's to select a run mode with;
// else null. A CGI request whose query string is set, not empty and holds
// no "=" is in CGI's old search form, whose words some web servers (Apache)
// pass as the program's arguments: those are the client's, so "?--meta"
// selects nothing and meets the gate like any request.
static const char *mode_argument(int argc, char **argv) {
  const char *query = getenv("QUERY_STRING");
  if (query && query[0] && !strchr(query, '=')) return nullptr;
  return argc > 1 ? argv[1] : nullptr;
}

// 1 when the program runs inside a web request: every web front sets one of
// these (the hub sets QUERY_STRING), and none is set at a terminal.
static int inside_request(void) {
  return getenv("QUERY_STRING") || getenv("REQUEST_METHOD") || getenv("GATEWAY_INTERFACE");
}

// What the command line asks for. Inside a request arguments name no
// command, so a request is answered whatever its arguments are.
enum Selected { SELECT_REQUEST, SELECT_META, SELECT_VERSION, SELECT_COMMAND };

static Selected argv_selects(int argc, char **argv) {
  const char *arg = mode_argument(argc, argv);
  if ((arg && strcmp(arg, "--meta") == 0) || getenv("DV_PLUGIN_META")) return SELECT_META;
  if (arg && (strcmp(arg, "--version") == 0 || strcmp(arg, "-v") == 0)) return SELECT_VERSION;
  if (arg && !inside_request()) return SELECT_COMMAND;
  return SELECT_REQUEST;
}

int front_main(int argc, char **argv) {
  switch (argv_selects(argc, argv)) {
    case SELECT_META:
      puts(DISCOVERY);
      return 0;
    case SELECT_VERSION:
      puts(VERSION_LINE);
      return 0;
    case SELECT_COMMAND:
      return command_main(argc, argv);
    case SELECT_REQUEST:
      break;
  }

  drain_request_body();
  int gate = gate_check();
  if (gate == GATE_UNCONFIGURED) {
    emit_error(503, "Service Unavailable", "gate_unconfigured", UNCONFIGURED_DETAIL);
    return 1;
  }
  if (gate == GATE_REFUSED) {
    write_out(REFUSAL, sizeof REFUSAL - 1);
    return 0;
  }

  const char *query = getenv("QUERY_STRING");
  if (!query) query = "";
  char name[96];
  get_query_val(query, "name", name, sizeof name);
  if (!name_is_valid(name)) {
    emit_error(400, "Bad Request", "bad_name", "account names use letters, digits, - _ . (max 64)");
    return 1;
  }
  char force[8];
  get_query_val(query, "force", force, sizeof force);

  if (!query_has(query, "action") && !query_has(query, "format")) return page_write();

  char action[64];
  get_query_val(query, "action", action, sizeof action);
  Request req = {name, force_flag(force)};
  return dispatch(action, &req);
}
