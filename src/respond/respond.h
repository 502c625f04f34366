// respond.h: the answer buffer and the JSON answers written from it.
//
// Buf is a growable text buffer with a hard cap.
//
// Invariants, after any successful append:
//   - `data` is NUL-terminated at `len`, and len + 1 <= cap;
//   - `cap` is 1024 times a power of two, at most BUF_MAX_CAP;
//   - the text holds no NUL of its own.
// A Buf starts all zero ({nullptr, 0, 0}); `data` stays null until the first
// successful append. A failed append returns 0 and leaves the Buf exactly as
// it was. A Buf never shrinks; its owner frees it with buf_free.
#ifndef VG_RESPOND_H
#define VG_RESPOND_H

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t BUF_FIRST_CAP = 1024;
inline constexpr uint64_t BUF_MAX_CAP = 64ull * 1024 * 1024;  // 64 MiB

struct Buf {
  char *data;
  uint64_t len;
  uint64_t cap;
};

// ---- Appending (1 on success, 0 on failure) ---------------------------------

// Appends `n` bytes.
int buf_add(Buf *buf, const char *bytes, size_t n);
// Appends printf-style text; up to 2047 bytes are formatted on the stack.
int buf_addf(Buf *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends a NUL-terminated string without its NUL.
int buf_adds(Buf *buf, const char *text);
// Appends `value` in decimal, a minus sign before a negative one (as "%lld").
int buf_addi(Buf *buf, int64_t value);
// Appends `text` as a JSON string literal, quotes included. Bytes from 0x80
// up pass unchanged; control bytes are escaped. On a failed append it stops
// at once, without the closing quote.
int buf_json(Buf *buf, const char *text);

// ---- Lifetime ---------------------------------------------------------------

// Frees `data` and sets the Buf back to all zero.
void buf_free(Buf *buf);
// The text, or "" while nothing was appended.
const char *buf_text(const Buf *buf);

// ---- Writing answers to standard output -------------------------------------

// The header block of a JSON answer without a Status line (107 bytes).
extern const char JSON_HEADERS[];
void json_headers(void);

// Writes a finished JSON answer: the header block, then the body, in one
// write. Frees the body and returns `exit_code`.
int json_finish(Buf *body, int exit_code);

// Writes a whole JSON error answer with a Status line:
// {"ok":false,"error":CODE[,"detail":DETAIL]} and LF. An empty `detail`
// writes no "detail" member.
void emit_error(int status, const char *reason, const char *code, const char *detail);

// Writes `n` bytes to standard output and flushes; 1 when all went out.
int write_out(const char *bytes, size_t n);

#endif
