// fuzz_jsonscan: every reader of the tolerant scanner on arbitrary text with
// arbitrary keys, the key search and the number reading checked against a
// plain reference.
//
// Input: a key, a record separator, the text. Without a separator the whole
// input is the text and a fixed set of keys is read from it.
#include "base/text.h"
#include "fuzz_common.h"
#include "jsonscan/jsonscan.h"
#include "jsonscan_reference.h"

namespace {

void read_all(const char *start, const char *end, const char *key) {
  const char *v = json_find_key(start, end, key);
  FUZZ_CHECK(v == nullptr || (v >= start && v < end));
  FUZZ_CHECK(v == ref_find_key(start, end, key));

  static const size_t sizes[] = {1, 2, 3, 4, 8, 96, 512};
  std::string longest;
  bool have_longest = false;
  for (int i = (int)(sizeof sizes / sizeof sizes[0]) - 1; i >= 0; i--) {
    size_t sz = sizes[i];
    char *dst = (char *)malloc(sz);  // exact size: an overflow is a finding
    memset(dst, 'x', sz);
    dst[sz - 1] = '\0';
    int got = json_str_field(start, end, key, dst, sz);
    FUZZ_CHECK(got == 0 || got == 1);
    FUZZ_CHECK(strnlen(dst, sz) < sz);
    // A value read into less room is a prefix of the same value read into more.
    if (got && have_longest) FUZZ_CHECK(longest.compare(0, strlen(dst), dst) == 0);
    if (got && !have_longest) {
      longest = dst;
      have_longest = true;
    }
    FUZZ_CHECK(!got || v != nullptr);
    free(dst);
  }
  FUZZ_CHECK(json_num_field(start, end, key) == ref_num_field(start, end, key));
  int b0 = json_bool_field(start, end, key, 0);
  int b1 = json_bool_field(start, end, key, 1);
  FUZZ_CHECK(b0 == 0 || b0 == 1);
  FUZZ_CHECK(b1 == 0 || b1 == 1);
  if (!v) FUZZ_CHECK(b0 == 0 && b1 == 1);
  if (v) FUZZ_CHECK(b0 == b1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Field> f = split_fields(data, size, 2);
  std::string key_text, text_bytes;
  if (f[1].present) {
    key_text = f[0].bytes.c_str();
    text_bytes = f[1].bytes;
  } else {
    text_bytes = f[0].bytes;
  }
  char *text = exact_copy(text_bytes);
  const char *end = text + strlen(text);  // every caller ends the range at the NUL

  static const char *fixed[] = {"k", "token", "github_token", "login", "ok", "state", ""};
  char *key = exact_copy(key_text);
  if (f[1].present)
    read_all(text, end, key);
  else
    for (const char *k : fixed) read_all(text, end, k);

  // Several keys in one pass find what each finds alone.
  const char *keys[8] = {key, "scope", "login", "k", "token", key, "ok", "a"};
  const char *values[8];
  for (size_t count : {(size_t)1, (size_t)2, (size_t)8}) {
    json_find_keys(text, end, keys, count, values);
    for (size_t i = 0; i < count; i++) {
      FUZZ_CHECK(values[i] == json_find_key(text, end, keys[i]));
      FUZZ_CHECK(values[i] == ref_find_key(text, end, keys[i]));
    }
  }
  // A value already located reads as the field does.
  char a[64], b[64];
  memset(a, 0, sizeof a);
  memset(b, 0, sizeof b);
  int ra = json_str_value(json_find_key(text, end, key), end, a, sizeof a);
  int rb = json_str_field(text, end, key, b, sizeof b);
  FUZZ_CHECK(ra == rb && memcmp(a, b, sizeof a) == 0);
  FUZZ_CHECK(json_str_value(nullptr, end, a, sizeof a) == 0);
  // The byte search finds what strstr finds, from every start.
  for (const char *needle : {(const char *)key, "gho_", "\"token\"", "\"", "ab"}) {
    size_t n = strlen(needle);
    for (const char *from = text; from <= end && from < text + 64; from++) {
      FUZZ_CHECK(text_find(from, end, needle, n) == strstr(from, needle));
      FUZZ_CHECK(text_end(from, end) == end);
    }
  }
  free(key);

  // Nested starts, as the config reader scans from a "{" inside the text.
  int starts = 0;
  for (const char *p = text; p < end && starts < 4; p++)
    if (*p == '{') {
      read_all(p, end, "login");
      starts++;
    }

  // The string decoder at every quote (bounded), into room of several sizes.
  int quotes = 0;
  for (const char *p = text; p < end && quotes < 16; p++) {
    if (*p != '"') continue;
    quotes++;
    for (size_t sz : {1, 5, 128}) {
      char *dst = (char *)malloc(sz);
      const char *cur = p;
      FUZZ_CHECK(json_read_string_at(&cur, dst, sz) == 1);
      FUZZ_CHECK(cur > p && cur <= end);
      FUZZ_CHECK(strnlen(dst, sz) < sz);
      free(dst);
    }
  }
  const char *cur = nullptr;
  char one[1];
  FUZZ_CHECK(json_read_string_at(&cur, one, 1) == 0);
  FUZZ_CHECK(json_find_key(nullptr, nullptr, "k") == nullptr);

  char *copy = exact_copy(text);
  size_t before = strlen(copy);
  trim_tail(copy);
  size_t after = strlen(copy);
  FUZZ_CHECK(after <= before && memcmp(copy, text, after) == 0);
  FUZZ_CHECK(after == 0 || !json_is_blank((unsigned char)copy[after - 1]));
  free(copy);
  free(text);
  return 0;
}
