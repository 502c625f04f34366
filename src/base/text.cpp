// text.cpp: the byte-string helpers.
#include "base/text.h"

#include <cstdint>
#include <cstring>

#include "base/base.h"
#include "base/lanes.h"

// ---- Searching ----------------------------------------------------------------

namespace {
namespace lanes16 {

// The places in the 16 bytes at `at` where the needle's first bytes begin,
// or the text ends. The bytes at `at` and the one after them lie before the
// limit.
V stops(const char *at, V first, V second, bool two) {
  V v = load(at);
  V match = (V)(v == first);
  if (two) match &= (V)(load(at + 1) == second);
  return match | (V)(v == 0);
}

// text_find for a needle of at least one byte, up to the last vector's
// width before the limit; the rest is left to the caller, at *p. Returns
// `limit` while the answer is not decided yet.
const char *find_in_text(const char **p, const char *limit, const char *needle, size_t n) {
  const V first = splat(needle[0]), second = splat(n >= 2 ? needle[1] : needle[0]);
  const bool two = n >= 2;
  const char *q = *p;
  for (; limit - q >= (long)sizeof(V); q += sizeof(V)) {
    // Sixty-four places at a time while nothing stops there: the common case.
    for (; limit - q >= 64; q += 64) {
      V any = stops(q, first, second, two);
      for (int i = 1; i < 4; i++) any |= stops(q + i * sizeof(V), first, second, two);
      if (bits(any)) break;
    }
    if (limit - q < (long)sizeof(V)) break;
    uint64_t nul = bits((V)(load(q) == 0));
    for (uint64_t hits = bits(stops(q, first, second, two)); hits; hits &= hits - 1) {
      int i = __builtin_ctzll(hits);
      if (nul >> i & 1) return nullptr;  // the text ends before any match
      const char *at = q + i;
      if ((size_t)(limit - at) >= n && memcmp(at, needle, n) == 0) return at;
    }
  }
  *p = q;
  return limit;
}

}  // namespace lanes16
}  // namespace

const char *text_find(const char *text, const char *limit, const char *needle, size_t n) {
  if (!text || limit < text) return nullptr;
  if (n == 0) return text;
  VG_ASSERT(memchr(needle, '\0', n) == nullptr && *limit == '\0');
  const char *p = text;
  const char *found = lanes16::find_in_text(&p, limit, needle, n);
  if (found != limit) return found;
  for (; p < limit && *p; p++)
    if (*p == needle[0] && (size_t)(limit - p) >= n && memcmp(p, needle, n) == 0) return p;
  return nullptr;
}

const char *text_end(const char *text, const char *limit) {
  VG_ASSERT(text <= limit && *limit == '\0');
  using lanes16::bits;
  using lanes16::load;
  const char *p = text;
  for (; limit - p >= 64; p += 64) {
    Bytes16 any = (Bytes16)(load(p) == 0) | (Bytes16)(load(p + 16) == 0) | (Bytes16)(load(p + 32) == 0) |
                  (Bytes16)(load(p + 48) == 0);
    if (bits(any)) break;
  }
  for (; limit - p >= 16; p += 16) {
    uint64_t nul = bits((Bytes16)(load(p) == 0));
    if (nul) return p + __builtin_ctzll(nul);
  }
  while (*p) p++;  // the limit holds a NUL
  return p;
}

// ---- Trimming -------------------------------------------------------------------

size_t text_trimmed_len(const char *text, size_t n, const char *blanks) {
  while (n > 0 && text[n - 1] != '\0' && strchr(blanks, text[n - 1])) n--;
  return n;
}

void trim_tail(char *s) { s[text_trimmed_len(s, strlen(s), " \t\n\r")] = '\0'; }

// ---- UTF-8 ----------------------------------------------------------------------

// The length a lead byte announces: 1 for ASCII, 2 for C0-DF, 3 for E0-EF,
// 4 for F0-F7; 0 for a continuation byte (80-BF) and for F8-FF, which
// begin nothing.
static size_t utf8_lead_len(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC0) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return c < 0xF8 ? 4 : 0;
}

size_t utf8_char_len(const char *text, size_t *skip) {
  const unsigned char *s = (const unsigned char *)text;
  unsigned char c = s[0];
  *skip = 1;
  size_t need = utf8_lead_len(c);
  if (need == 1) return 1;
  // C0 and C1 could only begin overlong forms, F5 to F7 code points past
  // U+10FFFF. After E0, ED, F0 and F4 the second byte lies in a narrower
  // range, which keeps out the overlong forms, the surrogates and the code
  // points past U+10FFFF that the others could begin.
  if (need == 0 || c < 0xC2 || c > 0xF4) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  for (size_t i = 1; i < need; i++) {
    unsigned char b = s[i];  // the text's NUL stops this as any other misfit
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    *skip = i + 1;
  }
  return need;
}

size_t utf8_cut_len(const char *text, size_t n) {
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = (unsigned char)text[n - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return utf8_lead_len(c) > back ? n - back : n;
  }
  return n;
}

// ---- Digits -----------------------------------------------------------------------

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
