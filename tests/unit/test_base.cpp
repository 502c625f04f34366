// The program's vocabulary: the growable buffer and the text helpers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/buf.h"
#include "base/text.h"
#include "buf_check.h"

namespace {

const char *end_of(const char *s) { return s + strlen(s); }

}  // namespace

TEST(Buf, StartsEmptyAndZeroByteAppendAllocatesFirstBlock) {
  Buf b = BUF_INIT;
  check_buf(b);
  EXPECT_STREQ(buf_text(&b), "");
  EXPECT_EQ(buf_add(&b, "", 0), 1);
  check_buf(b);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.cap, 1024u);
  EXPECT_EQ(b.len, 0u);
  EXPECT_STREQ(b.data, "");
  buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.cap, 0u);
}

TEST(Buf, GrowsByDoublingAtTheExactBoundaries) {
  Buf b = BUF_INIT;
  std::string expect;
  // {bytes appended, capacity after}: 1023 bytes fill 1024 with the NUL;
  // one more byte needs 1025 and doubles.
  struct Step {
    size_t n;
    uint64_t cap;
  } steps[] = {{1023, 1024}, {1, 2048}, {1023, 2048}, {1, 4096}, {10000, 16384}, {0, 16384}};
  char fill = 'a';
  for (const Step &s : steps) {
    std::string piece(s.n, fill++);
    ASSERT_EQ(buf_add(&b, piece.data(), piece.size()), 1);
    expect += piece;
    check_buf(b);
    EXPECT_EQ(b.cap, s.cap) << "after appending " << s.n;
    EXPECT_EQ(std::string(b.data, b.len), expect);
  }
  buf_free(&b);
}

TEST(Buf, AdditionsKeepTheInvariants) {
  Buf b = BUF_INIT;
  EXPECT_EQ(buf_adds(&b, "ab"), 1);
  check_buf(b);
  EXPECT_EQ(buf_addf(&b, "[%d|%s|%lld]", -7, "x", (long long)INT64_MIN), 1);
  check_buf(b);
  EXPECT_EQ(buf_add(&b, "\"q\\\"\"", 5), 1);
  check_buf(b);
  EXPECT_EQ(buf_adds(&b, ""), 1);
  check_buf(b);
  EXPECT_STREQ(b.data, "ab[-7|x|-9223372036854775808]\"q\\\"\"");
  buf_free(&b);
}

// Every way an append can fail leaves the Buf failed: its text gone, every
// later append refused (also one that would fit, and one of nothing) until
// buf_free, after which it starts afresh.
TEST(Buf, AFailedAppendSticks) {
  std::vector<char> big(BUF_MAX_CAP, 'z');
  struct Row {
    const char *what;
    std::function<int(Buf *)> fail;
  } rows[] = {
      {"a count that would wrap", [](Buf *b) { return buf_add(b, "x", SIZE_MAX); }},
      {"a count just below wrapping", [](Buf *b) { return buf_add(b, "x", SIZE_MAX - 3); }},
      {"beyond 64 MiB", [&](Buf *b) { return buf_add(b, big.data(), big.size()); }},
      // In the C locale a wide character above 0x7F cannot be converted, so
      // the formatter reports a negative length.
      {"a formatting error", [](Buf *b) { return buf_addf(b, "a%lsb", L"\u00e9"); }},
  };
  ASSERT_STREQ(setlocale(LC_ALL, nullptr), "C");
  for (const Row &r : rows) {
    Buf b = BUF_INIT;
    ASSERT_EQ(buf_adds(&b, "head"), 1);
    EXPECT_EQ(r.fail(&b), 0) << r.what;
    EXPECT_TRUE(buf_failed(&b)) << r.what;
    check_buf(b);
    EXPECT_EQ(buf_adds(&b, "+tail"), 0) << r.what;
    EXPECT_EQ(buf_add(&b, "", 0), 0) << r.what;
    EXPECT_EQ(buf_addf(&b, "%d", 1), 0) << r.what;
    EXPECT_EQ(buf_addi(&b, 7), 0) << r.what;
    check_buf(b);
    buf_free(&b);
    EXPECT_FALSE(buf_failed(&b));
    check_buf(b);
    EXPECT_EQ(buf_adds(&b, "fresh"), 1) << r.what;
    EXPECT_STREQ(b.data, "fresh");
    buf_free(&b);
  }
}

TEST(Buf, HoldsAtMostOneByteLessThan64MiB) {
  Buf b = BUF_INIT;
  std::vector<char> big(BUF_MAX_CAP - 1 - 4, 'z');
  ASSERT_EQ(buf_adds(&b, "head"), 1);
  ASSERT_EQ(buf_add(&b, big.data(), big.size()), 1);
  check_buf(b);
  EXPECT_EQ(b.len, BUF_MAX_CAP - 1);
  EXPECT_EQ(b.cap, BUF_MAX_CAP);
  EXPECT_EQ(buf_add(&b, "", 0), 1);  // nothing to add still fits
  EXPECT_EQ(buf_add(&b, "y", 1), 0);
  check_buf(b);
  EXPECT_TRUE(buf_failed(&b));
  buf_free(&b);
}

TEST(Buf, AddfStackAndHeapPathsBothAppendTheWholeText) {
  for (size_t n : {0, 1, 2046, 2047, 2048, 2049, 5000, 70000}) {
    Buf b = BUF_INIT;
    ASSERT_EQ(buf_adds(&b, "<"), 1);
    std::string text(n, 'k');
    if (n) text[n - 1] = 'E';
    EXPECT_EQ(buf_addf(&b, "%s", text.c_str()), 1) << n;
    check_buf(b);
    EXPECT_EQ(std::string(b.data, b.len), "<" + text) << n;
    buf_free(&b);
  }
  // The length comes from the arguments, not only from a long string.
  Buf b = BUF_INIT;
  EXPECT_EQ(buf_addf(&b, "%2047d|%2048d", 5, 6), 1);
  check_buf(b);
  EXPECT_EQ(b.len, 2047u + 1 + 2048);
  EXPECT_EQ(b.data[2046], '5');
  EXPECT_EQ(b.data[b.len - 1], '6');
  buf_free(&b);
}

TEST(Buf, AddiWritesWhatLldWrites) {
  const int64_t rows[] = {0, 1, -1, 9, 10, -10, 1700000000, -86400, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  Buf b = BUF_INIT;
  std::string want;
  for (int64_t v : rows) {
    EXPECT_EQ(buf_addi(&b, v), 1) << v;
    check_buf(b);
    char lld[32];
    snprintf(lld, sizeof lld, "%lld", (long long)v);
    want += lld;
  }
  EXPECT_EQ(std::string(b.data, b.len), want);
  buf_free(&b);
}

TEST(Buf, CutShortensAndKeepsTheMemory) {
  Buf b = BUF_INIT;
  buf_cut(&b, 0);  // no text: nothing to cut
  check_buf(b);
  EXPECT_EQ(b.data, nullptr);
  ASSERT_EQ(buf_adds(&b, "abc  \n"), 1);
  uint64_t cap = b.cap;
  buf_cut(&b, 99);  // beyond the text: unchanged
  EXPECT_STREQ(b.data, "abc  \n");
  buf_cut(&b, 3);
  check_buf(b);
  EXPECT_STREQ(b.data, "abc");
  EXPECT_EQ(b.cap, cap);
  ASSERT_EQ(buf_adds(&b, "d"), 1);
  EXPECT_STREQ(b.data, "abcd");
  buf_cut(&b, 0);
  check_buf(b);
  EXPECT_STREQ(buf_text(&b), "");
  buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
}

TEST(TextFind, Rows) {
  struct Row {
    const char *text, *needle;
    long at;  // -1: not found
  } rows[] = {
      {"gho_abc", "gho_", 0},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxgho_", "gho_", 30},      // ends the text exactly
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxgho", "gho_", -1},       // cut at the end
      {"xxxxxxxxxxxxxxgxxxxxxxxxxxxxxxxgho_", "gho_", 31},     // a first byte alone, 16 apart
      {"xxxxxxxxxxxxxxxghxxxxxxxxxxxxxxgho_", "gho_", 31},     // a two-byte start without the rest
      {"xxxxxxxxxxxxxxxgho_xxxxxxxxxxxxxxxx", "gho_", 15},     // across a 16-byte step
      {"ggggggggggggggggggggggggggggggho_", "gho_", 29},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", -1},
      {"ab", "abc", -1},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxa", "a", 31},
  };
  for (const Row &r : rows) {
    const char *got = text_find(r.text, end_of(r.text), r.needle, strlen(r.needle));
    EXPECT_EQ(got ? got - r.text : -1, r.at) << r.text << " / " << r.needle;
  }
  // The first NUL ends the text, wherever the limit lies.
  const char with_nul[] = "ab\0gho_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  EXPECT_EQ(text_find(with_nul, with_nul + sizeof with_nul - 1, "gho_", 4), nullptr);
  EXPECT_EQ(text_find(with_nul + 3, with_nul + sizeof with_nul - 1, "gho_", 4), with_nul + 3);
  EXPECT_EQ(text_end(with_nul, with_nul + sizeof with_nul - 1), with_nul + 2);
}

// The search in a text ends at its first NUL, as strstr's does, the text's
// end is strlen's, and neither reads anything past the limit: the texts here are exact heap copies, so a byte
// read beyond them is a finding of the sanitizer build.
TEST(TextFind, AgreesWithStrstr) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; round++) {
    std::string text, needle;
    for (size_t n = rng() % 300; n > 0; n--) text += (rng() % 200) ? "gho_x"[rng() % 5] : '\0';
    for (size_t n = rng() % 6; n > 0; n--) needle += "gho_x"[rng() % 5];
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    const char *s = copy.data();
    const char *limit = s + text.size();
    for (size_t from = 0; from <= text.size(); from += 1 + rng() % 8)
    {
      ASSERT_EQ(text_find(s + from, limit, needle.c_str(), needle.size()), strstr(s + from, needle.c_str()))
          << "round " << round << " from " << from;
      ASSERT_EQ(text_end(s + from, limit), s + from + strlen(s + from)) << "round " << round << " from " << from;
    }
  }
  EXPECT_EQ(text_find(nullptr, nullptr, "a", 1), nullptr);
}

TEST(Utf8Cut, NeverInsideACharacter) {
  struct Row {
    const char *text;
    size_t n, expect;
  } rows[] = {
      {"abc", 3, 3},
      {"abc", 0, 0},
      {"a\xc3\xa9", 2, 1},
      {"a\xc3\xa9", 3, 3},
      {"\xe2\x82\xac", 1, 0},
      {"\xe2\x82\xac", 2, 0},
      {"\xe2\x82\xac", 3, 3},
      {"\xf0\x9f\x98\x80", 3, 0},
      {"\xf0\x9f\x98\x80", 4, 4},
      {"a\x80\x80\x80\x80", 5, 5},  // stray continuation bytes: no character to keep whole
      {"\xff\xfe", 2, 2},
  };
  for (const Row &r : rows) EXPECT_EQ(utf8_cut_len(r.text, r.n), r.expect) << r.text << " / " << r.n;
}

// The one UTF-8 reader: a well-formed character whole, else the longest
// start of one as a single misfit, as a strict decoder reads it.
TEST(Utf8CharLen, WellFormedOrTheLongestMisfit) {
  struct Row {
    const char *text;
    size_t len, skip;
  } rows[] = {
      {"a", 1, 1},
      {"\xc3\xa9", 2, 2},
      {"\xe2\x82\xac", 3, 3},
      {"\xf0\x9f\x98\x80", 4, 4},
      {"\xe0\xa0\x80", 3, 3},          // the lowest three-byte form
      {"\xed\x9f\xbf", 3, 3},          // just below the surrogates
      {"\xf4\x8f\xbf\xbf", 4, 4},      // U+10FFFF
      {"\x80", 0, 1},                  // a stray continuation byte
      {"\xc0\x80", 0, 1},              // overlong
      {"\xc1\xbf", 0, 1},
      {"\xe0\x9f\xbf", 0, 1},          // overlong
      {"\xed\xa0\x80", 0, 1},          // a surrogate
      {"\xf0\x8f\xbf\xbf", 0, 1},      // overlong
      {"\xf4\x90\x80\x80", 0, 1},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 1},
      {"\xff", 0, 1},
      {"\xc3", 0, 1},                  // cut by the NUL
      {"\xe2\x82", 0, 2},
      {"\xf0\x9f\x98", 0, 3},
      {"\xe2\x82x", 0, 2},
  };
  for (const Row &r : rows) {
    size_t skip = 99;
    EXPECT_EQ(utf8_char_len(r.text, &skip), r.len) << r.text;
    EXPECT_EQ(skip, r.skip) << r.text;
  }
}

TEST(TrimTail, Rows) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"a \t\r\n \n", "a"}, {"   ", ""},     {"", ""},        {"a\f", "a\f"},
      {"a\v", "a\v"},       {" a", " a"},    {"a \f ", "a \f"}, {"a b", "a b"},
  };
  for (const Row &r : rows) {
    char s[32];
    snprintf(s, sizeof s, "%s", r.in);
    trim_tail(s);
    EXPECT_STREQ(s, r.out) << "[" << r.in << "]";
  }
}

// The same trim with the C locale's white space, as a tool's output is cut.
TEST(TextTrimmedLen, TheSetDecides) {
  const char *c_spaces = " \t\n\v\f\r";
  struct Row {
    const char *in;
    size_t n;
    const char *blanks;
    size_t out;
  } rows[] = {
      {"a \f\v\n", 5, c_spaces, 1}, {"a \f\v\n", 5, " \t\n\r", 4}, {"\v\f", 2, c_spaces, 0},
      {"ab  ", 3, c_spaces, 2},       {"a\0 ", 3, c_spaces, 2},         {"", 0, c_spaces, 0},
  };
  for (const Row &r : rows) EXPECT_EQ(text_trimmed_len(r.in, r.n, r.blanks), r.out) << r.n;
}
