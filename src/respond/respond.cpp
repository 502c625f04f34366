// respond.cpp: the JSON string writer and the answers.
#include "respond/respond.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/platform.h"

// One byte of text that needs no escape and is no part of a misfit: ASCII
// from the blank up, or a whole UTF-8 character. Its length, or 0.
static size_t plain_len(const char *s) {
  unsigned char c = (unsigned char)*s;
  if (c >= 0x80) {
    size_t skip;
    return utf8_char_len(s, &skip);
  }
  return (c >= 0x20 && c != '"' && c != '\\') ? 1 : 0;
}

// U+FFFD, the character that stands for bytes that are not UTF-8.
static const char REPLACEMENT[] = "\xEF\xBF\xBD";

int buf_json(Buf *buf, const char *text) {
  VG_ASSERT(text != nullptr);
  if (!buf_add(buf, "\"", 1)) return 0;
  const char *s = text;
  while (*s) {
    // Copy the run of text that needs no escape in one append.
    const char *run = s;
    for (size_t n; (n = plain_len(s)) != 0;) s += n;
    if (s > run && !buf_add(buf, run, (size_t)(s - run))) return 0;
    if (!*s) break;
    unsigned char c = (unsigned char)*s;
    if (c >= 0x80) {  // not UTF-8: the longest misfit goes as one U+FFFD
      size_t skip;
      utf8_char_len(s, &skip);
      if (!buf_add(buf, REPLACEMENT, sizeof REPLACEMENT - 1)) return 0;
      s += skip;
      continue;
    }
    char esc[8];
    size_t n = 2;
    esc[0] = '\\';
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      default: n = (size_t)snprintf(esc, sizeof esc, "\\u%04x", c); break;
    }
    if (!buf_add(buf, esc, n)) return 0;
    s++;
  }
  return buf_add(buf, "\"", 1);
}

int buf_label(Buf *buf, const char *text) {
  VG_ASSERT(text != nullptr);
  if (!buf_add(buf, "\"", 1)) return 0;
  for (const char *s = text; *s;) {
    size_t run = strcspn(s, "\\\"\n");
    if (run && !buf_add(buf, s, run)) return 0;
    s += run;
    if (!*s) break;
    const char *esc = *s == '\n' ? "\\n" : *s == '"' ? "\\\"" : "\\\\";
    if (!buf_add(buf, esc, 2)) return 0;
    s++;
  }
  return buf_add(buf, "\"", 1);
}

// ---- Header blocks ------------------------------------------------------------
// Every header block the program writes is here, each line written once.

#define JSON_TYPE_LINE "Content-Type: application/json; charset=utf-8\r\n"
#define HTML_TYPE_LINE "Content-Type: text/html; charset=utf-8\r\n"
#define NO_STORE_LINE "Cache-Control: no-store\r\n"
#define NOSNIFF_LINE "X-Content-Type-Options: nosniff\r\n"
#define NO_REFERRER_LINE "Referrer-Policy: no-referrer\r\n"
#define UNAUTHORIZED_LINE "Status: 401 Unauthorized\r\n"
#define JSON_LINES JSON_TYPE_LINE NO_STORE_LINE NOSNIFF_LINE

static const char JSON_HEADERS[] = JSON_LINES "\r\n";

PlatPiece json_headers(void) { return {JSON_HEADERS, sizeof JSON_HEADERS - 1}; }

static const char PAGE_HEADERS[] =
    HTML_TYPE_LINE NO_STORE_LINE NOSNIFF_LINE NO_REFERRER_LINE
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors *\r\n"
    "\r\n";

// The refusal page runs no script and sends its form back to this program.
static const char REFUSAL_PAGE_HEADERS[] =
    UNAUTHORIZED_LINE HTML_TYPE_LINE NO_STORE_LINE NOSNIFF_LINE NO_REFERRER_LINE
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'self'; frame-ancestors *\r\n"
    "\r\n";

// nosniff as on every other answer: a browser must not read the refusal as
// anything but the JSON it is.
static const char REFUSAL[] =
    UNAUTHORIZED_LINE JSON_LINES
    "\r\n"
    "{\"ok\":false,\"error\":\"invalid node password\"}\n";

static const char METRICS_HEADERS[] = "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n" NO_STORE_LINE NOSNIFF_LINE "\r\n";

// Writes `n` bytes to standard output; 1 when all went out.
static int write_out(const char *bytes, size_t n) {
  PlatPiece piece = {bytes, n};
  return plat_write_pieces(&piece, 1);
}

const char OUT_OF_MEMORY_ANSWER[] =
    "Status: 500 Internal Server Error\r\n" JSON_LINES
    "\r\n"
    "{\"ok\":false,\"error\":\"out_of_memory\"}\n";

int own_error_code(const char *code) {
  for (const char *own : OWN_ERROR_CODES)
    if (strcmp(code, own) == 0) return 1;
  return 0;
}

void refusal_answer(void) { write_out(REFUSAL, sizeof REFUSAL - 1); }

void refusal_page_answer(const char *page, size_t n) {
  PlatPiece pieces[2] = {{REFUSAL_PAGE_HEADERS, sizeof REFUSAL_PAGE_HEADERS - 1}, {page, n}};
  plat_write_pieces(pieces, 2);
}

void page_answer(const PlatPiece *document, int count) {
  VG_ASSERT(count >= 0 && count < 8);
  PlatPiece pieces[8];
  pieces[0] = {PAGE_HEADERS, sizeof PAGE_HEADERS - 1};
  for (int i = 0; i < count; i++) pieces[i + 1] = document[i];
  plat_write_pieces(pieces, count + 1);
}

int out_of_memory_answer(void) {
  write_out(OUT_OF_MEMORY_ANSWER, sizeof OUT_OF_MEMORY_ANSWER - 1);
  return 1;
}

// Writes `status_line` (may be empty), `headers` and the body in one write.
static int finish(const char *status_line, PlatPiece headers, Buf *body, int exit_code) {
  // A body with a hole in it, or one built from files some of which could
  // not be read for want of memory, is never sent.
  if (buf_failed(body) || memory_ran_out()) {
    buf_free(body);
    return out_of_memory_answer();
  }
  // Header block and body leave together, without copying the body.
  PlatPiece pieces[3] = {
      {status_line, strlen(status_line)}, headers, {buf_text(body), (size_t)body->len}};
  plat_write_pieces(pieces, 3);
  buf_free(body);
  return exit_code;
}

int json_finish(Buf *body, int exit_code) { return finish("", json_headers(), body, exit_code); }

int json_finish_status(Buf *body, int status, const char *reason, int exit_code) {
  char line[96];
  int n = snprintf(line, sizeof line, "Status: %d %s\r\n", status, reason);
  VG_ASSERT(n > 0 && (size_t)n < sizeof line);
  (void)n;
  return finish(line, json_headers(), body, exit_code);
}

int metrics_finish(Buf *body, int exit_code) {
  return finish("", {METRICS_HEADERS, sizeof METRICS_HEADERS - 1}, body, exit_code);
}

void emit_error(int status, const char *reason, const char *code, const char *detail) {
  VG_ASSERT(detail != nullptr);
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":false,\"error\":");
  buf_json(&b, code);
  if (detail[0]) {
    buf_adds(&b, ",\"detail\":");
    buf_json(&b, detail);
  }
  buf_adds(&b, "}\n");
  json_finish_status(&b, status, reason, 1);
}
