// The tolerant JSON field scanner: rows of odd inputs and what they yield.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jsonscan/jsonscan.h"
#include "jsonscan_reference.h"

using namespace std::string_literals;

namespace {

const char *end_of(const char *s) { return s + strlen(s); }

}  // namespace

TEST(FindKey, Rows) {
  const std::string long_key(200, 'a');
  const std::string key127(127, 'a');
  const std::string key128(128, 'a');
  const std::string text_long = "{\"" + long_key + "\":7}";
  const std::string text128 = "{\"" + key128 + "\":8}";
  struct Row {
    std::string text;
    std::string key;
    const char *rest;  // the text from the value on; null when not found
  } rows[] = {
      {"{\"a\":{\"k\":1},\"k\":2}", "k", "2}"},              // the nested k never matches
      {"[{\"k\":1}]", "k", nullptr},                          // inside an array: depth 1
      {"\"k\":1", "k", "1"},                                  // no braces at all
      {"{\"a\":1}{\"k\":2}", "k", "2}"},                      // back to depth 0 in a second object
      {"{\"a\":1}\"k\":2", "k", nullptr},                     // after the close the depth is -1
      {"{\"x\":\"k\",\"k\":\"y\"}", "k", "\"y\"}"},           // a value k is not a key
      {"{ \"k\" :  \"v\" }", "k", "\"v\" }"},                 // blanks around the colon
      {"{\"k\"\t\r\n:\n 1}", "k", "1}"},                      // every blank kind
      {"{\"k\"\f:1}", "k", nullptr},                          // form feed is no blank
      {"{\"k\" \"v\"}", "k", nullptr},                        // no colon
      {"{\"\\u006b\":3}", "k", "3}"},                         // matched on the decoded key
      {"{\"caf\\u00e9\":3}", "caf\xc3\xa9", "3}"},              // ... decoded to UTF-8
      {"{\"caf\\u00e9\":3}", "caf\xe9", nullptr},
      {"{\"k\\\"\":3,\"k\":4}", "k", "4}"},                   // k" is another key
      {"{\"k\\u0000x\":3,\"k\":4}", "k", "4}"},               // a decoded NUL does not end a key
      {"{\"a\":\"{[\",\"k\":4}", "k", "4}"},                  // brackets in strings do not count
      {"{\"a\":\"x\\\"k\\\":\",\"k\":5}", "k", "5}"},         // an escaped quote does not end a string
      {"{\"a\":[1,{\"b\":[]}],\"k\":6}", "k", "6}"},          // depth comes back after nesting
      {"  \r\n{\"k\":1}", "k", "1}"},                         // blanks before the brace
      {"\v{\"k\":1}", "k", nullptr},                          // \v is no blank: the brace then counts
      {"{\"kk\":1,\"k\":2}", "k", "2}"},
      {"{\"k\":1}", "kk", nullptr},
      {"{\"k\":1}", "", nullptr},
      {"{\"\":9}", "", "9}"},                                 // the empty key is a key too
      {"{\"k\":   ", "k", nullptr},                           // only blanks after the colon
      {"{\"k\":", "k", nullptr},
      {"{\"k\"", "k", nullptr},
      {"{\"k", "k", nullptr},                                 // unterminated key, no colon
      {"", "k", nullptr},
      {"   \n", "k", nullptr},
      {"{}", "k", nullptr},
      {text_long, key127, "7}"},                              // compared on 127 decoded bytes
      {text_long, long_key, nullptr},                         // a search key of 128+ never matches
      {text128, key128, nullptr},
  };
  for (const Row &r : rows) {
    const char *s = r.text.c_str();
    const char *v = json_find_key(s, end_of(s), r.key.c_str());
    if (!r.rest) {
      EXPECT_EQ(v, nullptr) << r.text << " / " << r.key;
    } else {
      ASSERT_NE(v, nullptr) << r.text << " / " << r.key;
      EXPECT_STREQ(v, r.rest) << r.text << " / " << r.key;
    }
  }
}

TEST(FindKey, RangeLimits) {
  const char *s = "{\"k\":1}";
  EXPECT_EQ(json_find_key(nullptr, s, "k"), nullptr);
  EXPECT_EQ(json_find_key(s, s, "k"), nullptr);
  EXPECT_EQ(json_find_key(s + 3, s, "k"), nullptr);
  EXPECT_EQ(json_find_key(s, s + 5, "k"), nullptr);  // the value lies at the end
  EXPECT_EQ(json_find_key(s, s + 6, "k"), s + 5);
  // A key string running past the end is still decoded whole, and found nothing.
  EXPECT_EQ(json_find_key(s, s + 2, "k"), nullptr);
  // A nested object scanned from its own brace has its members at depth 0.
  const char *t = "{\"u\":{\"k\":\"in\"},\"k\":\"out\"}";
  EXPECT_STREQ(json_find_key(strchr(t + 1, '{'), end_of(t), "k"), "\"in\"},\"k\":\"out\"}");
}

// Random texts of the bytes that matter, long enough to span many 64-byte
// blocks: runs of plain bytes, strings with escapes at every place, stray
// backslashes and NULs outside strings, brackets that do and do not balance.
// Every start and several ends, against the plain reading.
TEST(FindKey, LongTextsAgreeWithThePlainReading) {
  static const char *const pieces[] = {
      "{", "}", "[", "]", "\"", "\\", "\\\\", "\\\"", ":", ",", " ", "\"k\"", "\"k\":", "\"k\":\"v\"",
      "\"a\\\\\"", "\"a\\\"b\"", "\"{[\"", "\"]}\"", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "xxxxxxxxxxxxxxx", "\"kk\":{\"k\":1}", "(a NUL byte)"};
  std::mt19937 rng(20261212);
  for (int round = 0; round < 3000; round++) {
    std::string text = "{";
    size_t want = rng() % 700;
    while (text.size() < want) {
      size_t i = rng() % (sizeof pieces / sizeof pieces[0]);
      if (i + 1 == sizeof pieces / sizeof pieces[0]) {
        if (rng() % 4) continue;  // NULs only now and then
        text += '\0';
      } else {
        text += pieces[i];
      }
    }
    text += "\"k\":\"last\"}";
    const char *s = text.c_str();
    for (size_t from = 0; from < text.size(); from += 1 + rng() % 40)
      for (size_t to : {text.size(), text.size() - rng() % (text.size() - from + 1)}) {
        const char *got = json_find_key(s + from, s + to, "k");
        ASSERT_EQ(got, ref_find_key(s + from, s + to, "k")) << "round " << round << " from " << from << " to " << to;
      }
  }
}

// Every alignment of the places where a block's state carries into the
// next: an escape, a string that runs on, a string that reaches the last
// bytes (left to the byte loop), a bracket that ends the nested part.
TEST(FindKey, StateAcrossBlockEdgesAtEveryAlignment) {
  const char *fillers[] = {
      "\\\"}\"",      // an escaped quote: the string goes on past the brace
      "\\\\\"}",      // an escaped backslash: the quote ends the string
      "\\\\\\\"}\"",  // three backslashes: the quote is escaped again
      "}\"",          // a brace inside the string
      "\"}",          // the string ends, its brace ends the nested part
  };
  for (const char *filler : fillers)
    for (int pad = 0; pad < 140; pad++)
      for (int tail = 0; tail < 70; tail += 23) {
        std::string text = "{\"a\":{\"s\":\"" + std::string(pad, 'x') + filler + std::string(tail, 'y') +
                           "\",\"k\":\"in\"},\"k\":\"out\"}";
        const char *s = text.c_str();
        ASSERT_EQ(json_find_key(s, end_of(s), "k"), ref_find_key(s, end_of(s), "k"))
            << filler << " pad " << pad << " tail " << tail;
      }
}

// Texts of every shape a state file takes, at the outermost level and
// nested: long strings and keys, runs of escapes, runs of blanks, long
// numbers, deep nesting, many small members, arrays of strings, keys spelled
// with escapes, and a few malformed members. Several keys at once, from
// every alignment of the text against the 64-byte blocks and with ends cut
// short, against the plain reading of each key alone.
namespace {

struct ShapeText {
  std::mt19937 rng;
  std::string out;

  size_t pick(size_t n) { return rng() % n; }
  void blanks(size_t most) {
    for (size_t n = pick(most + 1); n > 0; n--) out += " \t\n\r"[pick(4)];
  }
  void run(const char *piece, size_t most) {
    for (size_t n = 1 + pick(most); n > 0; n--) out += piece;
  }
  void string_body(size_t most) {
    static const char *const pieces[] = {"\\\"", "\\\\", "\\\\\\\"", "\\u00e9", "\\ud83d\\ude00", "\\uD83D",
                                         "\\u006b", "\\n", "x", "abc", "{[", "]}", ":", ",", " "};
    for (size_t n = pick(most + 1); n > 0; n--) {
      const char *piece = pieces[pick(sizeof pieces / sizeof pieces[0])];
      if (pick(3) == 0) run(piece, 40);
      else out += piece;
    }
  }
  void key() {
    static const char *const keys[] = {"k", "kk", "scope", "login", "k\\\"", "\\u006b", "\\u006B", "k\\u0000",
                                       "scopf", "logim", "\\u0073cope", "lo\\u0067in", "s", "l"};
    out += '"';
    switch (pick(6)) {
      case 0: string_body(30); break;
      case 1: out += std::string(120 + pick(12), 'a'); break;  // about the 127 bytes compared
      default: out += keys[pick(sizeof keys / sizeof keys[0])]; break;
    }
    out += '"';
  }
  void value(int depth) {
    switch (depth > 3 ? pick(4) : pick(9)) {  // compound values only a few levels down
      case 0: out += '"'; string_body(pick(4) ? 8 : 400); out += '"'; break;
      case 1: out += '-'; out += std::string(1 + pick(300), '7'); out += ".5e-3"; break;
      case 2: out += "true"; break;
      case 3: out += "null"; break;
      case 4: object(depth + 1); break;
      case 5: case 6:
        out += '[';
        for (size_t n = pick(4); n > 0; n--) {
          value(depth + 1);
          blanks(3);
          out += ',';
        }
        out += "\"last\"]";
        break;
      default:  // deep nesting in one go
        for (size_t n = pick(90); n > 0; n--) out += pick(2) ? "[" : "{\"a\":";
        out += "1";
        // the brackets close in whatever order: a text need not balance
        for (size_t n = pick(90); n > 0; n--) out += "]}"[pick(2)];
        break;
    }
  }
  void member(int depth) {
    blanks(pick(8) ? 2 : 200);
    switch (pick(20)) {
      case 0: key(); blanks(3); value(depth); break;                          // no colon
      case 1: out += '"'; string_body(5); out += "\":"; break;                // no value
      case 2: key(); out += ':'; key(); out += ':'; value(depth); break;      // a value followed by a colon
      default: key(); blanks(pick(6) ? 1 : 100); out += ':'; blanks(pick(6) ? 1 : 100); value(depth); break;
    }
    blanks(pick(8) ? 1 : 150);
  }
  void object(int depth) {
    out += '{';
    for (size_t n = depth ? pick(6) : 5 + pick(40); n > 0; n--) {
      member(depth);
      out += ',';
    }
    member(depth);
    out += '}';
  }
};

}  // namespace

TEST(FindKey, EveryShapeAgreesWithThePlainReading) {
  const std::string a127(127, 'a');
  const char *keys[] = {"k", "kk", "scope", "login", "k\"", a127.c_str(), "l"};
  const size_t count = sizeof keys / sizeof keys[0];
  ShapeText gen{std::mt19937(5150), ""};
  for (int round = 0; round < 400; round++) {
    gen.out.assign(gen.pick(70), ' ');  // the text at every alignment against the blocks
    gen.object(0);
    if (gen.pick(4) == 0) gen.object(0);  // a second object after the first
    const std::string text = gen.out;
    const char *s = text.c_str();
    for (size_t to : {text.size(), text.size() - gen.pick(text.size() / 2 + 1)}) {
      const char *values[count];
      json_find_keys(s, s + to, keys, count, values);
      for (size_t i = 0; i < count; i++) {
        ASSERT_EQ(values[i], ref_find_key(s, s + to, keys[i]))
            << "round " << round << " to " << to << " key " << keys[i];
        ASSERT_EQ(json_find_key(s, s + to, keys[i]), values[i]) << "round " << round << " key " << keys[i];
      }
      // Two keys of one length, and a key twice.
      const char *pair[3] = {"scope", "login", "scope"};
      const char *got[3];
      json_find_keys(s, s + to, pair, 3, got);
      for (size_t i = 0; i < 3; i++) ASSERT_EQ(got[i], ref_find_key(s, s + to, pair[i])) << "round " << round;
    }
  }
}

// Where a key's parts fall against the block edges: its string, the blanks
// after it and its colon at every offset from a block's start, after a
// string or a run of escapes that carries into the block.
TEST(FindKey, KeyAcrossBlockEdgesAtEveryAlignment) {
  const char *befores[] = {"", "\"v\",", "\"a\\\\\\\\\\\"b\",", "[1,{\"k\":0}],", "\"k\" \"x\","};
  const char *keys[] = {"\"k\"", "\"\\u006b\"", "\"k\\\"\""};
  for (const char *before : befores)
    for (const char *key : keys)
      for (int pad = 0; pad < 140; pad++)
        for (int gap : {0, 1, 63, 64, 70}) {
          std::string text = "{\"p\":\"" + std::string(pad, 'x') + "\"," + before + key + std::string(gap, ' ') +
                             ":" + std::string(gap % 7, '\n') + "\"found\",\"k\":\"later\"}";
          const char *s = text.c_str();
          for (const char *want : {"k", "k\""})
            ASSERT_EQ(json_find_key(s, end_of(s), want), ref_find_key(s, end_of(s), want))
                << before << key << " pad " << pad << " gap " << gap << " want " << want;
        }
}

TEST(ReadStringAt, Rows) {
  struct Row {
    std::string text;      // starts at the opening quote
    size_t size;
    std::string expect;    // the stored bytes, embedded NULs included
    size_t cursor;         // where the cursor ends, from the text start
  } rows[] = {
      {"\"abc\"rest", 16, "abc", 5},
      {"\"\"", 16, "", 2},
      {"\"a\\\"b\\\\c\\/d\"", 16, "a\"b\\c/d", 12},
      {"\"\\b\\f\\n\\r\\t\"", 16, "\b\f\n\r\t", 12},
      {"\"\\x\\q\"", 16, "xq", 6},
      {"\"\\u0041\"", 16, "A", 8},
      {"\"\\u41\"", 16, "A", 6},              // two digits, then the closing quote
      {"\"\\u41G\"", 16, "AG", 7},
      {"\"\\u004\\u0042\"", 16, "\x04" "B", 13},  // a backslash ends the digits and starts an escape
      {"\"\\u00411\"", 16, "A1", 9},          // at most four digits
      {"\"\\uZ\"", 16, "\0Z"s, 5},            // no digit at all: a NUL byte
      {"\"\\u007f\\u0000\"", 16, "\x7f\0"s, 14},
      // Code points become their UTF-8 bytes.
      {"\"\\u00e9\"", 16, "\xc3\xa9", 8},
      {"\"\\u00E9\\u0080\\u07ff\"", 16, "\xc3\xa9\xc2\x80\xdf\xbf", 20},
      {"\"\\u20AC\\u0800\\uffff\"", 16, "\xe2\x82\xac\xe0\xa0\x80\xef\xbf\xbf", 20},
      {"\"\\uD83D\\uDE00\"", 16, "\xf0\x9f\x98\x80", 14},  // a surrogate pair is one character
      {"\"\\udbff\\udfff\"", 16, "\xf4\x8f\xbf\xbf", 14},
      {"\"\\uD83Dx\"", 16, "\xef\xbf\xbdx", 9},           // lone high surrogate
      {"\"\\uDE00\"", 16, "\xef\xbf\xbd", 8},             // lone low surrogate
      {"\"\\uD83D\\u0041\"", 16, "\xef\xbf\xbd" "A", 14},  // high surrogate, then no low one
      {"\"\\uD83D\\uD83D\\uDE00\"", 16, "\xef\xbf\xbd\xf0\x9f\x98\x80", 20},
      {"\"\\uD83D\\\"\"", 16, "\xef\xbf\xbd\"", 10},
      // Unterminated strings end on the NUL, and the cursor stays there.
      {"\"abc", 16, "abc", 4},
      {"\"ab\\", 16, "ab\\", 4},
      {"\"ab\\u12", 16, "ab\x12", 7},
      // A full destination drops the rest; the cursor still passes the string.
      {"\"abcdefghijklmnopqrst\"x", 8, "abcdefg", 22},
      {"\"ab\"", 1, "", 4},
      // A character that does not fit whole is dropped with all after it.
      {"\"ab\\u00e9c\"", 3, "ab", 11},
      {"\"ab\\u00e9c\"", 4, "ab", 11},
      {"\"ab\\u00e9c\"", 5, "ab\xc3\xa9", 11},
      {"\"a\\uD83D\\uDE00b\"", 5, "a", 16},
      {"\"a\\uD83D\\uDE00b\"", 6, "a\xf0\x9f\x98\x80", 16},
      {"\"\\u20ac\\u0041\"", 3, "", 14},
  };
  for (const Row &r : rows) {
    char dst[32];
    memset(dst, 0x55, sizeof dst);
    const char *cur = r.text.c_str();
    EXPECT_EQ(json_read_string_at(&cur, dst, r.size), 1) << r.text;
    EXPECT_EQ(std::string(dst, r.expect.size()), r.expect) << r.text;
    EXPECT_EQ(dst[r.expect.size()], '\0') << r.text;
    EXPECT_EQ(cur - r.text.c_str(), (long)r.cursor) << r.text;
  }
}

TEST(ReadStringAt, RefusesWhatIsNoString) {
  char dst[8] = "keep";
  const char *text = "abc\"";
  const char *cur = text;
  EXPECT_EQ(json_read_string_at(&cur, dst, sizeof dst), 0);
  EXPECT_EQ(cur, text);
  EXPECT_STREQ(dst, "keep");
  cur = nullptr;
  EXPECT_EQ(json_read_string_at(&cur, dst, sizeof dst), 0);
  EXPECT_EQ(json_read_string_at(nullptr, dst, sizeof dst), 0);
  EXPECT_STREQ(dst, "keep");
}

TEST(StrField, Rows) {
  struct Row {
    std::string text;
    const char *key;
    size_t size;
    int result;
    std::string expect;  // "keep" when the destination must be untouched
  } rows[] = {
      {"{\"k\":\"v\"}", "k", 32, 1, "v"},
      {"{\"k\":\"\"}", "k", 32, 1, ""},
      {"{\"k\":null}", "k", 32, 0, "keep"},
      {"{\"k\":nope}", "k", 32, 0, "keep"},
      {"{\"m\":\"v\"}", "k", 32, 0, "keep"},
      {"{\"a\":{\"k\":\"in\"}}", "k", 32, 0, "keep"},
      {"{\"k\": 42 ,\"m\":1}", "k", 32, 1, "42"},
      {"{\"k\":true}", "k", 32, 1, "true"},
      {"{\"k\":-3.5e2}", "k", 32, 1, "-3.5e2"},
      {"{\"k\":7\t\r\n}", "k", 32, 1, "7"},
      {"{\"k\":12", "k", 32, 1, "12"},            // a bare value runs to the end
      {"{\"k\":]}", "k", 32, 0, ""},              // bare and empty: cleared, 0
      {"{\"k\":  ,\"m\":1}", "k", 32, 0, ""},
      {"{\"k\":{\"a\":1}}", "k", 32, 1, "{\"a\":1"},
      {"{\"k\":[1,2]}", "k", 32, 1, "[1"},
      {"{\"k\":123456789}", "k", 4, 1, "123"},
      {"{\"k\":\"abcdefghijklmnopqrst\"}", "k", 8, 1, "abcdefg"},
      {"{\"k\":\"abc", "k", 32, 1, "abc"},        // unterminated string
      {"{\"k\":\"v\\u00e9\\n\"}", "k", 32, 1, "v\xc3\xa9\n"},
      {"{\"k\":\"\\u0000x\"}", "k", 32, 1, ""},   // the NUL ends the C string
  };
  for (const Row &r : rows) {
    char dst[32] = "keep";
    const char *s = r.text.c_str();
    EXPECT_EQ(json_str_field(s, end_of(s), r.key, dst, r.size), r.result) << r.text;
    EXPECT_STREQ(dst, r.expect.c_str()) << r.text;
  }
}

// A value cut at its destination keeps whole characters only, raw or escaped.
TEST(StrField, CutsWholeCharacters) {
  std::string u60;
  for (int i = 0; i < 60; i++) u60 += "\xc3\xbc";  // 60 x "ü", 120 bytes
  const std::string u47 = u60.substr(0, 94);
  for (const std::string &text : {"{\"login\":\"" + u60 + "\"}", "{\"login\":" + u60 + "}"}) {
    char dst[96];
    EXPECT_EQ(json_str_field(text.c_str(), text.c_str() + text.size(), "login", dst, sizeof dst), 1);
    EXPECT_EQ(std::string(dst), u47) << text;
  }
  const std::string escaped = "{\"a\":\"x\\u00fc\\u00fc\"}";
  char dst[5];
  json_str_field(escaped.c_str(), escaped.c_str() + escaped.size(), "a", dst, sizeof dst);
  EXPECT_STREQ(dst, "x\xc3\xbc");
}

TEST(NumField, Rows) {
  struct Row {
    const char *text;
    int64_t expect;
  } rows[] = {
      {"{\"k\":-3}", -3},
      {"{\"k\":+7}", 7},
      {"{\"k\":\"42\"}", 42},
      {"{\"k\":\" \t42\"}", 42},        // atoll's leading white space
      {"{\"k\":\"- 5\"}", 0},
      {"{\"k\":\"\\u0035\"}", 0},       // the quote is skipped, not decoded
      {"{\"k\":1700000000000}", 1700000000000LL},
      {"{\"k\":null}", 0},
      {"{\"k\":true}", 0},
      {"{\"k\":\"abc\"}", 0},
      {"{\"k\":}", 0},
      {"{\"m\":5}", 0},
      {"{\"k\":000000000000000000000000042}", 42},
      // A fraction or an exponent: the value's whole part, cut toward zero.
      {"{\"k\":12.9}", 12},
      {"{\"k\":-12.9}", -12},
      {"{\"k\":0.999}", 0},
      {"{\"k\":-0.5}", 0},
      {"{\"k\":1e5}", 100000},
      {"{\"k\":1.9e9}", 1900000000},
      {"{\"k\":\"1.9e9\"}", 1900000000},
      {"{\"k\":1.9E+9,\"m\":1}", 1900000000},
      {"{\"k\":1700000000000.7}", 1700000000000LL},
      {"{\"k\":17e-1}", 1},
      {"{\"k\":123456e-3}", 123},
      {"{\"k\":0.000123e7}", 1230},
      {"{\"k\":5e-400}", 0},
      {"{\"k\":0e99999}", 0},
      {"{\"k\":12e}", 12},                    // an exponent without digits counts for nothing
      {"{\"k\":9.223372036854775807e18}", INT64_MAX},
      {"{\"k\":-9.223372036854775808e18}", INT64_MIN},
      // Beyond the int64 range: as if absent.
      {"{\"k\":9223372036854775807}", INT64_MAX},
      {"{\"k\":9223372036854775808}", 0},
      {"{\"k\":99999999999999999999}", 0},
      {"{\"k\":-9223372036854775808}", INT64_MIN},
      {"{\"k\":-9223372036854775809}", 0},
      {"{\"k\":-99999999999999999999999}", 0},
      {"{\"k\":1e19}", 0},
      {"{\"k\":1e400}", 0},
      {"{\"k\":1e99999999999999999999}", 0},
      {"{\"k\":9223372036854775807.99}", INT64_MAX},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(json_num_field(r.text, end_of(r.text), "k"), r.expect) << r.text;
    EXPECT_EQ(ref_num_field(r.text, end_of(r.text), "k"), r.expect) << "reference: " << r.text;
  }
}

TEST(BoolField, Rows) {
  struct Row {
    const char *text;
    int dflt;
    int expect;
  } rows[] = {
      {"{\"m\":true}", 1, 1},      {"{\"m\":true}", 0, 0},       // absent: the default
      {"{\"k\":true}", 0, 1},      {"{\"k\":trueish}", 0, 1},    {"{\"k\":True}", 1, 0},
      {"{\"k\":false}", 1, 0},     {"{\"k\":0}", 1, 0},          {"{\"k\":1}", 0, 1},
      {"{\"k\":10}", 0, 1},        {"{\"k\":\"1\"}", 0, 1},       {"{\"k\":\"10\"}", 0, 1},
      {"{\"k\":\"true\"}", 0, 1},  {"{\"k\":\"TRUE\"}", 1, 0},    {"{\"k\":\"yes\"}", 1, 0},
      {"{\"k\":\"\"}", 1, 0},      {"{\"k\":null}", 1, 0},        {"{\"k\":-1}", 1, 0},
      {"{\"a\":{\"k\":true}}", 0, 0},
  };
  for (const Row &r : rows)
    EXPECT_EQ(json_bool_field(r.text, end_of(r.text), "k", r.dflt), r.expect) << r.text << " dflt " << r.dflt;
}
