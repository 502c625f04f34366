// buf.h: Buf, the program's one growable text buffer.
//
// Invariants, while no append has failed:
//   - `data` is null, `len` 0 and `cap` 0 until the first successful
//     append (BUF_INIT);
//   - after it, `data` is NUL-terminated at `len`, and len + 1 <= cap;
//   - `cap` is 1024 times a power of two, at most BUF_MAX_CAP;
//   - the text holds no NUL of its own.
// Only the functions below write the fields; callers read `data` and `len`.
// A Buf never grows past BUF_MAX_CAP; its owner frees it with buf_free.
//
// A failed append sticks: it frees the text, leaves the Buf failed (data
// null, len 0, cap BUF_FAILED) and every later append fails too, until
// buf_free. So a text is whole or is no text: a caller makes its appends
// and checks once, at the end (json_finish does it for an answer). A
// failed allocation is also noted for the process (note_no_memory).
#ifndef VG_BUF_H
#define VG_BUF_H

#include <cstddef>
#include <cstdint>

#include "base/base.h"

inline constexpr uint64_t BUF_FIRST_CAP = 1024;
inline constexpr uint64_t BUF_MAX_CAP = 64ull * 1024 * 1024;  // 64 MiB
inline constexpr uint64_t BUF_FAILED = UINT64_MAX;              // `cap` of a failed Buf

struct Buf {
  char *data;
  uint64_t len;
  uint64_t cap;
};

// An empty Buf: `Buf b = BUF_INIT;`.
inline constexpr Buf BUF_INIT = {nullptr, 0, 0};

// ---- Appending (1 on success, 0 on failure, which sticks) -------------------

// Appends `n` bytes.
int buf_add(Buf *buf, const char *bytes, size_t n);
// Appends printf-style text; up to 2047 bytes are formatted on the stack.
// A formatting error fails the Buf like any other failed append.
int buf_addf(Buf *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends a NUL-terminated string without its NUL.
int buf_adds(Buf *buf, const char *text);
// Appends `value` in decimal, a minus sign before a negative one (as "%lld").
int buf_addi(Buf *buf, int64_t value);

// ---- Shortening -------------------------------------------------------------

// Cuts the text to its first `len` bytes (at most its length); the memory
// stays. Nothing happens to a Buf that holds no text or has failed.
void buf_cut(Buf *buf, size_t len);

// ---- Lifetime ---------------------------------------------------------------

// Frees `data` and sets the Buf back to BUF_INIT, failed or not.
void buf_free(Buf *buf);
// The text, or "" while nothing was appended and once an append failed.
const char *buf_text(const Buf *buf);
// 1 once an append to `buf` has failed.
int buf_failed(const Buf *buf);

#endif
