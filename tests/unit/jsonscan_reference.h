// jsonscan_reference.h: the key search as plainly as it can be written, for
// the tests to hold the scanner to. One byte at a time, every string decoded,
// depth counted at every bracket; the scanner strides over what cannot matter
// (and steps over nested parts 64 bytes at a time) and must land on the same
// value. Used by the unit tests and the jsonscan fuzz harness.
#ifndef VG_JSONSCAN_REFERENCE_H
#define VG_JSONSCAN_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "jsonscan/jsonscan.h"

inline const char *ref_skip_blanks(const char *p, const char *end) {
  while (p < end && json_is_blank((unsigned char)*p)) p++;
  return p;
}

// Decodes the string at *p as the scanner does (first 127 bytes kept); true
// when it equals `key`. A decoded NUL makes the name longer than its C
// string, so it never equals a key.
// The name is decoded twice over two different fillings: past its C string,
// a byte that is not the filling in either run was written by the decoder,
// so the decoded name held a NUL there.
inline bool ref_name_is(const char **p, const char *key) {
  char a[128], b[128];
  memset(a, 1, sizeof a);
  memset(b, 2, sizeof b);
  const char *q = *p;
  json_read_string_at(p, a, sizeof a);
  json_read_string_at(&q, b, sizeof b);
  size_t n = strlen(a);
  bool decoded_nul = n + 1 < sizeof a && (a[n + 1] != 1 || b[n + 1] != 2);
  return !decoded_nul && strcmp(a, key) == 0;
}

inline const char *ref_find_key(const char *start, const char *end, const char *key) {
  if (!start || start >= end) return nullptr;
  const char *p = ref_skip_blanks(start, end);
  if (p >= end) return nullptr;
  if (*p == '{') p++;
  long depth = 0;
  while (p < end) {
    char c = *p;
    if (c == '"') {
      bool is = ref_name_is(&p, key);
      if (depth != 0 || !is) continue;
      const char *q = ref_skip_blanks(p, end);
      if (q >= end || *q != ':') continue;
      q = ref_skip_blanks(q + 1, end);
      return q < end ? q : nullptr;
    }
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') depth--;
    p++;
  }
  return nullptr;
}

// A number field as plainly as it can be read: the text's digits moved by
// the exponent into a decimal string, whose whole part is compared with the
// int64 limits as text. The scanner reads it without strings, in one pass.
inline int64_t ref_num_field(const char *start, const char *end, const char *key) {
  const char *v = ref_find_key(start, end, key);
  if (!v) return 0;
  if (*v == '"') v++;
  while (*v == ' ' || (*v >= '\t' && *v <= '\r')) v++;
  bool neg = false;
  if (*v == '+' || *v == '-') neg = *v++ == '-';
  std::string whole, fraction;
  while (*v >= '0' && *v <= '9') whole += *v++;
  if (*v == '.')
    for (v++; *v >= '0' && *v <= '9';) fraction += *v++;
  long long exp = 0;
  if (*v == 'e' || *v == 'E') {
    v++;
    bool eneg = false;
    if (*v == '+' || *v == '-') eneg = *v++ == '-';
    for (; *v >= '0' && *v <= '9'; v++) exp = exp < 1000000000000000LL ? exp * 10 + (*v - '0') : exp;
    if (eneg) exp = -exp;
  }
  // Move the point: digits from the fraction into the whole part, or back.
  std::string all = whole + fraction;
  long long point = (long long)whole.size() + exp;
  if (point <= 0) return 0;
  if (point > (long long)all.size() + 40) return 0;  // far out of range whatever the digits
  while ((long long)all.size() < point) all += '0';
  std::string w = all.substr(0, (size_t)point);
  w.erase(0, std::min(w.find_first_not_of('0'), w.size()));
  if (w.empty()) return 0;
  const std::string limit = neg ? "9223372036854775808" : "9223372036854775807";
  if (w.size() > limit.size() || (w.size() == limit.size() && w > limit)) return 0;
  if (neg && w == limit) return INT64_MIN;
  int64_t n = 0;
  for (char c : w) n = n * 10 + (c - '0');
  return neg ? -n : n;
}

#endif
