// jsonscan.cpp: the tolerant JSON field scanner.
#include "jsonscan/jsonscan.h"

#include <cstring>

namespace {

// Where decoded bytes go; stops storing for good once a character does not
// fit whole, so a cut result is always a clean prefix.
struct Sink {
  char *dst;
  size_t size;
  size_t count;
  int full;
};

void sink_put(Sink *s, const char *bytes, size_t n) {
  if (s->full) return;
  if (s->count + n + 1 > s->size) {
    s->full = 1;
    return;
  }
  memcpy(s->dst + s->count, bytes, n);
  s->count += n;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to four hex digits after "\u"; *p points at the first candidate
// and is left on the first byte that is not part of the escape.
uint32_t read_hex4(const char **p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int d = hex_value((unsigned char)**p);
    if (d < 0) break;
    v = v * 16 + (uint32_t)d;
    (*p)++;
  }
  return v;
}

size_t utf8_encode(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one \u escape whose digits start at *p. A high surrogate takes a
// directly following \u low surrogate with it; any other surrogate is U+FFFD.
uint32_t decode_u_escape(const char **p) {
  uint32_t cp = read_hex4(p);
  if (cp >= 0xD800 && cp <= 0xDBFF && (*p)[0] == '\\' && (*p)[1] == 'u') {
    const char *q = *p + 2;
    uint32_t low = read_hex4(&q);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      *p = q;
      return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0xFFFD;
  return cp;
}

const char *skip_blanks(const char *p, const char *end) {
  while (p < end && json_is_blank((unsigned char)*p)) p++;
  return p;
}

// A set of byte values as a table, so that the scanning loops below test a
// byte with one load and stride over the bytes that cannot matter.
struct ByteSet {
  bool has[256];
};

constexpr ByteSet byte_set(const char *bytes, bool with_nul) {
  ByteSet set{};
  for (; *bytes; bytes++) set.has[(unsigned char)*bytes] = true;
  set.has[0] = with_nul;
  return set;
}

// Outside strings only these bytes matter to the key search, and the NUL,
// which ends every text and so bounds the loops without a range test.
constexpr ByteSet STRUCTURAL = byte_set("\"{}[]", true);
// Inside a string only these: its end, an escape, the text's NUL.
constexpr ByteSet STRING_STOP = byte_set("\"\\", true);

const char *string_stop(const char *p) {
  while (!STRING_STOP.has[(unsigned char)*p]) p++;
  return p;
}

// Moves past the string whose opening quote is at `p` without decoding it:
// to just after its closing quote, or onto the NUL of an unterminated one.
// It ends where the decoder ends: an escape never holds a quote other than
// the one right after its backslash (the digits of a \u escape are hex).
const char *skip_string(const char *p) {
  for (p++;;) {
    p = string_stop(p);
    if (*p == '"') return p + 1;
    if (*p == '\0') return p;
    if (*++p != '\0') p++;  // the escaped byte; a backslash before the NUL stands alone
  }
}

}  // namespace

// The string decoder; `stored` (may be null) receives the count of bytes
// stored, which a decoded NUL does not cut short.
static int read_string(const char **cursor, char *dst, size_t size, size_t *stored) {
  if (!cursor || !*cursor || **cursor != '"') return 0;
  Sink sink = {dst, size, 0, 0};
  const char *p = *cursor + 1;
  for (;;) {
    char c = *p;
    if (c == '\0') break;
    if (c == '"') {
      p++;
      break;
    }
    p++;
    if (c != '\\') {
      sink_put(&sink, &c, 1);
      continue;
    }
    char e = *p;
    if (e == '\0') {  // a lone backslash at the end stands for itself
      sink_put(&sink, &c, 1);
      continue;
    }
    p++;
    char out[4];
    size_t n = 1;
    switch (e) {
      case 'b': out[0] = '\b'; break;
      case 'f': out[0] = '\f'; break;
      case 'n': out[0] = '\n'; break;
      case 'r': out[0] = '\r'; break;
      case 't': out[0] = '\t'; break;
      case 'u': n = utf8_encode(decode_u_escape(&p), out); break;
      default: out[0] = e; break;
    }
    sink_put(&sink, out, n);
  }
  dst[sink.count] = '\0';
  *cursor = p;
  if (stored) *stored = sink.count;
  return 1;
}

int json_read_string_at(const char **cursor, char *dst, size_t size) { return read_string(cursor, dst, size, nullptr); }

// ---- Whole blocks at a time ----------------------------------------------------
//
// A large state file is mostly nested values that the key search only steps
// over. Stepping over them one byte at a time costs several instructions a
// byte, so skip_nested takes 64 bytes at a time where it can: a bit mask for
// each kind of byte that matters, the strings found from the quotes with a
// running XOR, the depth counted over the brackets outside them. A block it
// cannot take whole (a NUL, or a backslash outside a string, where the byte
// rules differ) is left to the byte loop, which gives the same result.

namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char *p) {
  Bytes16 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Sixteen times the byte `c`.
Bytes16 splat(char c) {
  Bytes16 v;
  memset(&v, (unsigned char)c, sizeof v);
  return v;
}

// Bit i set when byte i of `eq` (each 0x00 or 0xFF) is set.
uint64_t bits16(Bytes16 eq) {
#if defined(__SSE2__) && !defined(VG_SCAN_PORTABLE)
  using Chars16 = char __attribute__((vector_size(16)));
  return (uint16_t)__builtin_ia32_pmovmskb128((Chars16)eq);
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The top bit of each byte, gathered into the top byte by one multiply.
  uint64_t half[2];
  memcpy(half, &eq, sizeof half);
  const uint64_t top = 0x8080808080808080ULL, gather = 0x0002040810204081ULL;
  return ((half[0] & top) * gather >> 56) | (((half[1] & top) * gather >> 56) << 8);
#else
  uint64_t bits = 0;
  for (int i = 0; i < 16; i++) bits |= (uint64_t)(eq[i] >> 7) << i;
  return bits;
#endif
}

// The bytes of one block that matter, one bit per byte.
struct Block {
  uint64_t quote, backslash, open, close;
  int has_nul;
};

Block classify(const char *p) {
  const Bytes16 v0 = load16(p), v1 = load16(p + 16), v2 = load16(p + 32), v3 = load16(p + 48);
  // "[" and "]" differ from "{" and "}" only in the 0x20 bit.
  const Bytes16 f0 = v0 | 0x20, f1 = v1 | 0x20, f2 = v2 | 0x20, f3 = v3 | 0x20;
  auto gather = [](Bytes16 a, Bytes16 b, Bytes16 c, Bytes16 d) {
    return bits16(a) | bits16(b) << 16 | bits16(c) << 32 | bits16(d) << 48;
  };
  Block k;
  k.quote = gather((Bytes16)(v0 == '"'), (Bytes16)(v1 == '"'), (Bytes16)(v2 == '"'), (Bytes16)(v3 == '"'));
  k.backslash = gather((Bytes16)(v0 == '\\'), (Bytes16)(v1 == '\\'), (Bytes16)(v2 == '\\'), (Bytes16)(v3 == '\\'));
  k.open = gather((Bytes16)(f0 == '{'), (Bytes16)(f1 == '{'), (Bytes16)(f2 == '{'), (Bytes16)(f3 == '{'));
  k.close = gather((Bytes16)(f0 == '}'), (Bytes16)(f1 == '}'), (Bytes16)(f2 == '}'), (Bytes16)(f3 == '}'));
  k.has_nul = bits16((Bytes16)((v0 == 0) | (v1 == 0) | (v2 == 0) | (v3 == 0))) != 0;
  return k;
}

// Bit i set when byte i follows an odd run of backslashes. `carry` is 1 when
// the previous block ended in one, and is set for the next.
uint64_t escaped_bytes(uint64_t backslash, uint64_t *carry) {
  const uint64_t even = 0x5555555555555555ULL;
  backslash &= ~*carry;  // a backslash that is itself escaped escapes nothing
  uint64_t follows = backslash << 1 | *carry;
  uint64_t odd_starts = backslash & ~even & ~follows;
  uint64_t runs_from_even;
  *carry = __builtin_add_overflow(odd_starts, backslash, &runs_from_even);
  return (even ^ (runs_from_even << 1)) & follows;
}

// Bit i is the XOR of bits 0..i.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bit index of the bracket among `opens | closes` at which `depth` comes
// back to 0, or -1 when none does; `depth` then holds the depth after the
// block. Brackets are few in a block, so they are taken one by one.
int depth_zero_at(uint64_t opens, uint64_t closes, long *depth) {
  for (uint64_t marks = opens | closes; marks; marks &= marks - 1) {
    int i = __builtin_ctzll(marks);
    *depth += (opens >> i & 1) ? 1 : -1;
    if (*depth == 0) return i;
  }
  return -1;
}

// Steps over whole blocks from *p, which lies outside any string, at depth
// *depth. Returns the end of the bracket that brings the depth to 0 when one
// is found. Otherwise returns null with *p on the place, outside any string,
// where the byte loop goes on (the opening quote of a string the blocks
// stopped in), *depth the depth there, and *blocks_from the first byte after
// the block that could not be taken whole.
const char *skip_blocks(const char **p, const char *end, long *depth, const char **blocks_from) {
  const char *b = *p;
  const char *string_start = nullptr;
  uint64_t escape_carry = 0, in_string_carry = 0;
  for (; end - b >= 64; b += 64) {
    Block k = classify(b);
    if (k.has_nul) break;
    uint64_t escaped = (k.backslash | escape_carry) ? escaped_bytes(k.backslash, &escape_carry) : 0;
    uint64_t quotes = k.quote & ~escaped;
    // Set from an opening quote up to, not including, its closing quote.
    uint64_t in_string = prefix_xor(quotes) ^ in_string_carry;
    if (k.backslash & ~in_string) break;
    int at = depth_zero_at(k.open & ~in_string, k.close & ~in_string, depth);
    if (at >= 0) return b + at + 1;
    in_string_carry = (uint64_t)((int64_t)in_string >> 63);
    uint64_t openers = quotes & in_string;
    if (!in_string_carry) string_start = nullptr;
    else if (openers) string_start = b + 63 - __builtin_clzll(openers);
  }
  *blocks_from = b + 64;
  *p = in_string_carry ? string_start : b;
  return nullptr;
}

}  // namespace

// Moves past a nested part of the text: from `p`, just after a bracket that
// left the depth at `depth` (not 0), to just after the bracket that brings it
// back to 0, or to `end`. Strings in it are skipped whole, never decoded.
static const char *skip_nested(const char *p, const char *end, long depth) {
  const char *blocks_from = p;
  for (;;) {
    if (p >= blocks_from && end - p >= 64) {
      const char *found = skip_blocks(&p, end, &depth, &blocks_from);
      if (found) return found;
    }
    while (!STRUCTURAL.has[(unsigned char)*p]) p++;
    if (p >= end) return end;
    char c = *p;
    if (c == '"') {
      p = skip_string(p);
      continue;
    }
    p++;
    if (c == '\0') continue;  // a NUL inside the range is an ordinary byte
    depth += (c == '{' || c == '[') ? 1 : -1;
    if (depth == 0) return p;
  }
}

void json_find_keys(const char *start, const char *end, const char *const *keys, size_t count, const char **values) {
  for (size_t i = 0; i < count; i++) values[i] = nullptr;
  if (!start || start >= end) return;
  const char *p = skip_blanks(start, end);
  if (p >= end) return;
  if (*p == '{') p++;
  size_t left = count;
  while (left > 0) {
    while (!STRUCTURAL.has[(unsigned char)*p]) p++;
    if (p >= end) return;
    char c = *p;
    if (c == '\0') {
      p++;
      continue;
    }
    if (c != '"') {
      p = skip_nested(p + 1, end, (c == '{' || c == '[') ? 1 : -1);
      continue;
    }
    // A string at depth 0: compare it with the keys still missing.
    const char *name;
    size_t name_len;
    char decoded[128];
    const char *first = p + 1;
    const char *stop = string_stop(first);
    if (*stop == '"') {
      // No escape: the decoded string is the raw bytes, of which the decoder
      // would keep the first 127.
      name = first;
      name_len = (size_t)(stop - first);
      if (name_len > 127) name_len = 127;
      p = stop + 1;
    } else {
      read_string(&p, decoded, sizeof decoded, &name_len);
      name = decoded;
    }
    for (size_t i = 0; i < count; i++) {
      if (values[i] || strlen(keys[i]) != name_len || memcmp(name, keys[i], name_len) != 0) continue;
      // The string must be followed by a colon to be a key; the search then
      // goes on after the string either way, for the other keys.
      const char *q = skip_blanks(p, end);
      if (q >= end || *q != ':') break;
      q = skip_blanks(q + 1, end);
      if (q >= end) return;  // only blanks up to the end: nothing further is found
      values[i] = q;
      left--;
    }
  }
}

const char *json_find_key(const char *start, const char *end, const char *key) {
  const char *value;
  json_find_keys(start, end, &key, 1, &value);
  return value;
}

const char *json_find_in_text(const char *text, const char *limit, const char *needle, size_t n) {
  if (!text || limit < text) return nullptr;
  if (n == 0) return text;
  const char *p = text;
  const Bytes16 zero = {};
  const Bytes16 first = splat(needle[0]);
  const Bytes16 second = splat(n >= 2 ? needle[1] : needle[0]);
  // The places where the first bytes match, or the text ends, in the 16
  // bytes at `at` (which with the byte after them lie within the limit).
  auto stops = [&](const char *at) {
    Bytes16 v = load16(at);
    Bytes16 match = (Bytes16)(v == first);
    if (n >= 2) match &= (Bytes16)(load16(at + 1) == second);
    return match | (Bytes16)(v == zero);
  };
  for (; limit - p >= 16; p += 16) {
    // Sixty-four places at a time while nothing stops there: the common case.
    while (limit - p >= 64) {
      Bytes16 any = stops(p) | stops(p + 16) | stops(p + 32) | stops(p + 48);
      if (bits16(any)) break;
      p += 64;
    }
    if (limit - p < 16) break;
    Bytes16 v = load16(p);
    uint64_t nul = bits16((Bytes16)(v == zero));
    for (uint64_t hits = bits16(stops(p)); hits; hits &= hits - 1) {
      int i = __builtin_ctzll(hits);
      if (nul >> i & 1) return nullptr;  // the text ends before any match
      const char *at = p + i;
      if ((size_t)(limit - at) >= n && memcmp(at, needle, n) == 0) return at;
    }
  }
  for (; p < limit && *p; p++)
    if (*p == needle[0] && (size_t)(limit - p) >= n && memcmp(p, needle, n) == 0) return p;
  return nullptr;
}

const char *json_text_end(const char *text, const char *limit) {
  const char *p = text;
  const Bytes16 zero = {};
  for (; limit - p >= 64; p += 64) {
    Bytes16 any = (Bytes16)(load16(p) == zero) | (Bytes16)(load16(p + 16) == zero) |
                  (Bytes16)(load16(p + 32) == zero) | (Bytes16)(load16(p + 48) == zero);
    if (bits16(any)) break;
  }
  for (; limit - p >= 16; p += 16) {
    uint64_t nul = bits16((Bytes16)(load16(p) == zero));
    if (nul) return p + __builtin_ctzll(nul);
  }
  while (*p) p++;  // the limit holds a NUL
  return p;
}

int json_str_value(const char *v, const char *end, char *dst, size_t size) {
  if (!v || *v == 'n') return 0;
  if (*v == '"') return json_read_string_at(&v, dst, size);
  size_t n = 0;
  while (v < end && n + 1 < size && *v != ',' && *v != ']' && *v != '}') dst[n++] = *v++;
  dst[n] = '\0';
  trim_tail(dst);
  return dst[0] != '\0';
}

int json_str_field(const char *start, const char *end, const char *key, char *dst, size_t size) {
  return json_str_value(json_find_key(start, end, key), end, dst, size);
}

int64_t json_num_field(const char *start, const char *end, const char *key) {
  const char *v = json_find_key(start, end, key);
  if (!v) return 0;
  if (*v == '"') v++;
  // atoll's white space: the C locale's isspace set.
  while (*v == ' ' || (*v >= '\t' && *v <= '\r')) v++;
  int neg = 0;
  if (*v == '+' || *v == '-') neg = (*v++ == '-');
  // Accumulate negatively so INT64_MIN is reachable; saturate past the range.
  int64_t acc = 0;
  for (; *v >= '0' && *v <= '9'; v++) {
    int d = *v - '0';
    if (acc < (INT64_MIN + d) / 10) return neg ? INT64_MIN : INT64_MAX;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  return acc == INT64_MIN ? INT64_MAX : -acc;
}

int json_bool_field(const char *start, const char *end, const char *key, int dflt) {
  const char *v = json_find_key(start, end, key);
  if (!v) return dflt;
  if (strncmp(v, "true", 4) == 0) return 1;
  if (strncmp(v, "false", 5) == 0) return 0;
  if (*v == '"') return strncmp(v + 1, "true", 4) == 0 || v[1] == '1';
  return *v == '1';
}

void trim_tail(char *s) {
  size_t n = strlen(s);
  while (n > 0 && json_is_blank((unsigned char)s[n - 1])) s[--n] = '\0';
}
