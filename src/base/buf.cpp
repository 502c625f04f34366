// buf.cpp: the growable text buffer.
#include "base/buf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"

int buf_failed(const Buf *buf) { return buf->cap == BUF_FAILED; }

// Fails the Buf for good: its text goes, and every later append fails too.
static int buf_fail(Buf *buf) {
  free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
  buf->cap = BUF_FAILED;
  return 0;
}

// The invariants of a Buf, failed or not.
[[maybe_unused]] static int buf_sound(const Buf *buf) {
  if (buf_failed(buf)) return !buf->data && buf->len == 0;
  if (!buf->data) return buf->len == 0 && buf->cap == 0;
  uint64_t c = buf->cap;
  return c >= BUF_FIRST_CAP && c <= BUF_MAX_CAP && (c & (c - 1)) == 0 && buf->len + 1 <= c &&
         buf->data[buf->len] == '\0';
}

int buf_add(Buf *buf, const char *bytes, size_t n) {
  VG_ASSERT(buf_sound(buf));
  if (buf_failed(buf)) return 0;
  // Checked in two steps so that a huge `n` cannot wrap the sum.
  if (n >= BUF_MAX_CAP || buf->len + n + 1 > BUF_MAX_CAP) return buf_fail(buf);
  uint64_t need = buf->len + n + 1;
  if (need > buf->cap) {
    uint64_t cap = buf->cap ? buf->cap : BUF_FIRST_CAP;
    while (cap < need) cap *= 2;
    char *grown = (char *)realloc(buf->data, (size_t)cap);
    if (!grown) {
      note_no_memory();
      return buf_fail(buf);
    }
    buf->data = grown;
    buf->cap = cap;
  }
  if (n) memcpy(buf->data + buf->len, bytes, n);
  buf->len += n;
  buf->data[buf->len] = '\0';
  return 1;
}

int buf_addf(Buf *buf, const char *format, ...) {
  if (buf_failed(buf)) return 0;
  char stack[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(stack, sizeof stack, format, ap);
  va_end(ap);
  if (n < 0) return buf_fail(buf);
  if ((size_t)n < sizeof stack) return buf_add(buf, stack, (size_t)n);
  char *heap = (char *)malloc((size_t)n + 1);
  if (!heap) {
    note_no_memory();
    return buf_fail(buf);
  }
  va_start(ap, format);
  vsnprintf(heap, (size_t)n + 1, format, ap);
  va_end(ap);
  int ok = buf_add(buf, heap, (size_t)n);
  free(heap);
  return ok;
}

int buf_adds(Buf *buf, const char *text) { return buf_add(buf, text, strlen(text)); }

int buf_addi(Buf *buf, int64_t value) {
  char digits[24];
  char *p = digits + sizeof digits;
  // Counted down in unsigned so that the most negative value has a magnitude.
  uint64_t u = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  do {
    *--p = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (value < 0) *--p = '-';
  return buf_add(buf, p, (size_t)(digits + sizeof digits - p));
}

void buf_cut(Buf *buf, size_t len) {
  VG_ASSERT(buf_sound(buf));
  if (!buf->data || len >= buf->len) return;
  buf->len = len;
  buf->data[len] = '\0';
}

void buf_free(Buf *buf) {
  VG_ASSERT(buf_sound(buf));
  free(buf->data);
  *buf = BUF_INIT;
}

const char *buf_text(const Buf *buf) {
  VG_ASSERT(buf_sound(buf));
  return buf->data ? buf->data : "";
}
