// jsonscan.cpp: the tolerant JSON field scanner.
#include "jsonscan/jsonscan.h"

#include <cstring>

#include "base/lanes.h"
#include "base/text.h"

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
    // Raw text comes a byte at a time: a character it cuts goes whole.
    s->count = utf8_cut_len(s->dst, s->count);
    return;
  }
  memcpy(s->dst + s->count, bytes, n);
  s->count += n;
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

// A set of byte values as a table, so that the byte loops below test a byte
// with one load and stride over the bytes that cannot matter.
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

// Decodes the character at *p, which is neither a string's closing quote nor
// the NUL, into `out`, moves *p past it and gives the count of bytes.
size_t decode_char(const char **p, char out[4]) {
  char c = *(*p)++;
  out[0] = c;
  if (c != '\\' || **p == '\0') return 1;  // a lone backslash at the end stands for itself
  char e = *(*p)++;
  switch (e) {
    case 'b': out[0] = '\b'; return 1;
    case 'f': out[0] = '\f'; return 1;
    case 'n': out[0] = '\n'; return 1;
    case 'r': out[0] = '\r'; return 1;
    case 't': out[0] = '\t'; return 1;
    case 'u': return utf8_encode(decode_u_escape(p), out);
    default: out[0] = e; return 1;
  }
}

// ---- Whole blocks at a time ----------------------------------------------------
//
// A state file may be several MiB, and the key search must look at every
// byte before the keys it wants: whether a key belongs to the outermost object
// depends on every bracket and quote before it. One byte at a time that costs
// several instructions a byte, so the search takes 64 bytes at a time: a bit
// mask for each kind of byte that matters, the escapes and then the strings
// found from the backslashes and quotes with carries from block to block, the
// depth counted over the brackets outside strings, and the keys found as the
// colons that follow a closing quote after nothing but blanks. Only those
// keys at depth 0 are compared. A block it cannot take whole (a NUL, or a
// backslash outside a string, where the byte rules differ) and the last bytes
// of the text are left to the byte loop, which gives the same result.
//
// The block code (lanes.inc) works on the 16-byte vectors of base/lanes.h:
// SSE2 on x86-64, which every such processor has, so nothing is asked of it
// at run time; portable code elsewhere. Wider vectors were tried and bought nothing measurable: a
// status is bound by reading the files and starting the tool, not by this
// loop. Tests and fuzzing hold both forms to the plain byte-by-byte reading.

// Bit i set when byte i follows an odd run of backslashes. `carry` is 1 when
// the previous block ended in one, and is set for the next.
[[gnu::always_inline]] inline uint64_t escaped_bytes(uint64_t backslash, uint64_t *carry) {
  const uint64_t even = 0x5555555555555555ULL;
  backslash &= ~*carry;  // a backslash that is itself escaped escapes nothing
  uint64_t follows = backslash << 1 | *carry;
  uint64_t odd_starts = backslash & ~even & ~follows;
  uint64_t runs_from_even;
  *carry = __builtin_add_overflow(odd_starts, backslash, &runs_from_even);
  return (even ^ (runs_from_even << 1)) & follows;
}

// Bit i is the XOR of bits 0..i.
[[gnu::always_inline]] inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

[[gnu::always_inline]] inline int highest_bit(uint64_t x) { return 63 - __builtin_clzll(x); }

// The count of bits set, without the popcnt instruction that the baseline
// x86-64 lacks (the compiler would call a library function for it).
[[gnu::always_inline]] inline int bit_count(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (int)((x * 0x0101010101010101ULL) >> 56);
}

// The bit index of the bracket among `opens | closes` at which `depth` (not
// 0) comes back to 0, or -1 when none does; `depth` then holds the depth
// after the block. Deep inside, the brackets are only counted; near the
// surface they are taken one by one.
[[gnu::always_inline]] inline int depth_zero_at(uint64_t opens, uint64_t closes, long *depth) {
  long d = *depth;
  int n_open = bit_count(opens), n_close = bit_count(closes);
  if (d > n_close || -d > n_open) {
    *depth = d + n_open - n_close;
    return -1;
  }
  for (uint64_t marks = opens | closes; marks; marks &= marks - 1) {
    int i = __builtin_ctzll(marks);
    d += 1 - 2 * (long)(closes >> i & 1);
    if (d == 0) {
      *depth = 0;
      return i;
    }
  }
  *depth = d;
  return -1;
}

// ---- The key search --------------------------------------------------------------

struct Search {
  const char *end;
  const char *const *keys;
  const char **values;
  size_t count, left;
  size_t min_len, max_len;  // of the keys that can match (at most 127 bytes)
  size_t key_lens[8];  // of each key,
  bool by_ends;        // when there are at most 8: blocks then sort names by their ends
};

// Fills in what the search compares names by; 0 when no key can match.
int search_keys(Search *s) {
  s->min_len = SIZE_MAX;
  s->max_len = 0;
  s->by_ends = s->count <= 8;
  for (size_t i = 0; i < s->count; i++) {
    size_t n = strlen(s->keys[i]);
    if (i < 8) s->key_lens[i] = n;
    if (n < s->min_len) s->min_len = n;
    if (n > s->max_len) s->max_len = n;
  }
  if (s->max_len > 127) s->max_len = 127;
  return s->min_len <= 127;  // a name is compared on 127 bytes at most
}

// The name a string is compared as, its first 127 decoded bytes, from
// `first` (after its opening quote) to `stop` (its closing quote or NUL):
// the raw bytes themselves when no escape lies among them, else decoded into
// `buf`. False when the name cannot have the length of a key, found as soon as
// that is certain. `plain`: the string is known to hold no backslash.
bool key_name(const Search *s, const char *first, const char *stop, bool plain, char *buf, const char **name,
              size_t *len) {
  size_t raw = (size_t)(stop - first);
  if (raw < s->min_len) return false;  // an escape only ever makes a string shorter
  size_t head = raw < 127 ? raw : 127;
  if (plain || !memchr(first, '\\', head)) {
    *name = first;
    *len = head;
    return head <= s->max_len;
  }
  Sink sink = {buf, 128, 0, 0};
  for (const char *p = first; p < stop && !sink.full;) {
    char out[4];
    sink_put(&sink, out, decode_char(&p, out));
    if (sink.count > s->max_len) return false;
  }
  *name = buf;
  *len = sink.count;
  return sink.count >= s->min_len;
}

// 1 when the `len` bytes of `name` are the key (a name holding a NUL never is).
bool same_name(const char *name, size_t len, const char *key) {
  size_t i = 0;
  for (; i < len; i++)
    if (name[i] != key[i] || key[i] == '\0') return false;
  return key[i] == '\0';
}

// A string at depth 0, its quote at `open` and its end at `stop`, is followed
// by blanks and the colon at `colon`: the keys it names take the value after
// the colon. Returns 1 when the search is over.
int take_key(Search *s, const char *open, const char *stop, const char *colon, bool plain) {
  char buf[128];
  const char *name;
  size_t len;
  if (!key_name(s, open + 1, stop, plain, buf, &name, &len)) return 0;
  const char *value = nullptr;
  for (size_t i = 0; i < s->count; i++) {
    const char *key = s->keys[i];
    if (s->values[i] || !same_name(name, len, key)) continue;
    if (!value) value = json_skip_blanks(colon + 1, s->end);
    if (value >= s->end) return 1;  // only blanks up to the end: nothing further is found
    s->values[i] = value;
    s->left--;
  }
  return s->left == 0;
}

// Where the blocks stand, and what carries from one block into the next.
struct Blocks {
  const char *b;  // the block at hand
  long depth;
  uint64_t escape;        // 1: the last block ended in an odd run of backslashes
  uint64_t in_string;     // all ones: the last block ended inside a string
  uint64_t after_closer;  // 1: it ended in a closing quote, or in blanks after one
  const char *opener, *closer;  // the last opening and closing quotes seen
};

// The key that ends at the colon of bit `i` in the block: its string is the
// last one closed before the colon, in this block or an earlier one.
int key_at(Search *s, const Blocks *st, int i, uint64_t openers, uint64_t closers, uint64_t backslash) {
  uint64_t closed = closers & ((1ULL << i) - 1);
  if (!closed) return take_key(s, st->opener, st->closer, st->b + i, false);
  int c = highest_bit(closed);
  uint64_t opened = openers & ((1ULL << c) - 1);
  if (!opened) return take_key(s, st->opener, st->b + c, st->b + i, false);
  int o = highest_bit(opened);
  uint64_t inside = ((1ULL << c) - 1) & ~((2ULL << o) - 1);
  if (backslash & inside) return take_key(s, st->b + o, st->b + c, st->b + i, false);
  // No escape: the name is as long as the string.
  size_t len = (size_t)(c - o - 1);
  if (len < s->min_len || len > s->max_len) return 0;
  return take_key(s, st->b + o, st->b + c, st->b + i, true);
}

enum BlockResult { BLOCK_TAKEN, BLOCK_OVER, BLOCK_REFUSED };

namespace lanes16 {

#include "jsonscan/lanes.inc"

}  // namespace lanes16

// From `p`, inside a string just after its opening quote or after a whole
// character, to its closing quote, or to the NUL of an unterminated one. An
// escape never holds a quote other than the one right after its backslash
// (the digits of a \u escape are hex), so the byte after each odd run of
// backslashes is the escaped one, as the decoder takes it.
const char *string_end(const char *p, const char *end) {
  uint64_t carry = 0;
  for (; end - p >= 64; p += 64) {
    lanes16::Bytes64 x = lanes16::load64(p);
    uint64_t backslash = lanes16::bytes_eq(x, '\\');
    uint64_t escaped = (backslash | carry) ? escaped_bytes(backslash, &carry) : 0;
    uint64_t stops = (lanes16::bytes_eq(x, '"') & ~escaped) | lanes16::bytes_eq(x, 0);
    if (stops) return p + __builtin_ctzll(stops);
  }
  if (carry && *p != '\0') p++;  // escaped by the backslash that ended the last block
  for (;;) {
    p = string_stop(p);
    if (*p != '\\') return p;
    if (*++p != '\0') p++;  // the escaped byte; a backslash before the NUL stands alone
  }
}

}  // namespace

const char *json_skip_blanks(const char *p, const char *end) {
  if (p < end && !json_is_blank((unsigned char)*p)) return p;
  for (; end - p >= 64; p += 64) {
    uint64_t other = ~lanes16::blanks64(lanes16::load64(p));
    if (other) return p + __builtin_ctzll(other);
  }
  while (p < end && json_is_blank((unsigned char)*p)) p++;
  return p;
}

namespace {

// One step of the byte loop from *p at *depth: past the next string, bracket
// or NUL. Returns 1 when the search is over.
int byte_step(Search *s, const char **p, long *depth) {
  const char *q = *p;
  while (!STRUCTURAL.has[(unsigned char)*q]) q++;
  if (q >= s->end) return 1;
  char c = *q;
  *p = q + 1;
  if (c == '\0') return 0;  // a NUL inside the range is an ordinary byte
  if (c != '"') {
    *depth += (c == '{' || c == '[') ? 1 : -1;
    return 0;
  }
  const char *stop = string_end(q + 1, s->end);
  *p = stop + (*stop == '"');
  if (*depth != 0) return 0;
  const char *colon = json_skip_blanks(*p, s->end);
  if (colon >= s->end || *colon != ':') return 0;  // not a key: the search goes on after it
  return take_key(s, q, stop, colon, false);
}

}  // namespace

int json_read_string_at(const char **cursor, char *dst, size_t size, const char *end) {
  if (!cursor || !*cursor || **cursor != '"') return 0;
  Sink sink = {dst, size, 0, 0};
  const char *p = *cursor + 1;
  while (*p != '"' && *p != '\0') {
    if (sink.full && end) {
      p = string_end(p, end);
      break;
    }
    char out[4];
    sink_put(&sink, out, decode_char(&p, out));
  }
  if (*p == '"') p++;
  dst[sink.count] = '\0';
  *cursor = p;
  return 1;
}

void json_find_keys(const char *start, const char *end, const char *const *keys, size_t count, const char **values) {
  for (size_t i = 0; i < count; i++) values[i] = nullptr;
  if (!start || start >= end || count == 0) return;
  const char *p = json_skip_blanks(start, end);
  if (p >= end) return;
  if (*p == '{') p++;
  Search s = {};
  s.end = end;
  s.keys = keys;
  s.values = values;
  s.count = s.left = count;
  if (!search_keys(&s)) return;
  long depth = 0;
  const char *blocks_from = p;
  for (;;) {
    if (p >= blocks_from && end - p >= 64 && lanes16::scan_blocks(&s, &p, &depth, &blocks_from)) return;
    if (byte_step(&s, &p, &depth)) return;
  }
}

const char *json_find_key(const char *start, const char *end, const char *key) {
  const char *value;
  json_find_keys(start, end, &key, 1, &value);
  return value;
}

int json_str_value(const char *v, const char *end, char *dst, size_t size) {
  if (!v || *v == 'n') return 0;
  if (*v == '"') return json_read_string_at(&v, dst, size, end);
  size_t n = 0;
  auto in_value = [&] { return v < end && *v != ',' && *v != ']' && *v != '}'; };
  while (n + 1 < size && in_value()) dst[n++] = *v++;
  if (in_value()) n = utf8_cut_len(dst, n);  // cut at the destination's end
  dst[n] = '\0';
  trim_tail(dst);
  return dst[0] != '\0';
}

int json_str_field(const char *start, const char *end, const char *key, char *dst, size_t size) {
  return json_str_value(json_find_key(start, end, key), end, dst, size);
}

namespace {

// A number's text as significant digits and a decimal point: its value is
// 0.DIGITS × 10^point. Read without floating point, so that a text that
// holds a whole number in range gives exactly that number (1.9e9 is
// 1900000000, not a double's nearest).
struct Decimal {
  char digits[19];  // the first significant digits: more never fit an int64's whole part
  int count;
  int64_t point;    // digits before the decimal point, once the exponent is applied
};

// Reads digits, an optional fraction and an optional exponent at `v`.
void read_decimal(const char *v, Decimal *d) {
  d->count = 0;
  d->point = 0;
  int in_fraction = 0;
  for (;; v++) {
    if (*v == '.' && !in_fraction) {
      in_fraction = 1;
      continue;
    }
    if (*v < '0' || *v > '9') break;
    if (d->count == 0 && *v == '0') {  // a leading zero moves the point only
      if (in_fraction) d->point--;
      continue;
    }
    if (!in_fraction) d->point++;
    if (d->count < (int)sizeof d->digits) d->digits[d->count++] = *v;
  }
  if (*v != 'e' && *v != 'E') return;
  v++;
  int neg = 0;
  if (*v == '+' || *v == '-') neg = (*v++ == '-');
  int64_t exp = 0;
  for (; *v >= '0' && *v <= '9'; v++)
    // Held far beyond any text's length, so that digits and exponent always
    // weigh against each other exactly.
    if (exp < 1000000000000000LL) exp = exp * 10 + (*v - '0');
  d->point += neg ? -exp : exp;
}

}  // namespace

int64_t json_num_field(const char *start, const char *end, const char *key) {
  const char *v = json_find_key(start, end, key);
  if (!v) return 0;
  if (*v == '"') v++;
  // atoll's white space: the C locale's isspace set.
  while (*v == ' ' || (*v >= '\t' && *v <= '\r')) v++;
  int neg = 0;
  if (*v == '+' || *v == '-') neg = (*v++ == '-');
  Decimal d;
  read_decimal(v, &d);
  if (d.count == 0 || d.point <= 0) return 0;  // zero, or no whole part
  if (d.point > 19) return 0;                  // out of range: as if absent
  // The whole part, cut toward zero, accumulated negatively so that
  // INT64_MIN is reachable.
  int64_t acc = 0;
  for (int64_t i = 0; i < d.point; i++) {
    int digit = i < d.count ? d.digits[i] - '0' : 0;
    if (acc < (INT64_MIN + digit) / 10) return 0;
    acc = acc * 10 - digit;
  }
  if (neg) return acc;
  return acc == INT64_MIN ? 0 : -acc;
}

int json_bool_field(const char *start, const char *end, const char *key, int dflt) {
  const char *v = json_find_key(start, end, key);
  if (!v) return dflt;
  if (strncmp(v, "true", 4) == 0) return 1;
  if (strncmp(v, "false", 5) == 0) return 0;
  if (*v == '"') return strncmp(v + 1, "true", 4) == 0 || v[1] == '1';
  return *v == '1';
}
