// The answer buffer, the JSON string writer and the JSON answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "buf_check.h"
#include "respond/respond.h"

namespace {

// Everything `f` writes to standard output, taken at the descriptor level.
std::string capture_stdout(const std::function<void()> &f) {
  fflush(stdout);
  FILE *tmp = tmpfile();
  EXPECT_NE(tmp, nullptr);
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  f();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  rewind(tmp);
  char piece[4096];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, tmp)) > 0) out.append(piece, n);
  fclose(tmp);
  return out;
}

std::string json_of(const char *text) {
  Buf b = BUF_INIT;
  EXPECT_EQ(buf_json(&b, text), 1);
  check_buf(b);
  std::string s = buf_text(&b);
  buf_free(&b);
  return s;
}

const std::string HEADERS =
    "Content-Type: application/json; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

}  // namespace

TEST(Buf, JsonFailsWhenTheCeilingIsHitInsideTheString) {
  Buf b = BUF_INIT;
  std::vector<char> big(BUF_MAX_CAP - 1 - 3, 'z');
  ASSERT_EQ(buf_add(&b, big.data(), big.size()), 1);
  // Room for three more bytes: the opening quote, a and b, not the closing one.
  EXPECT_EQ(buf_json(&b, "ab"), 0);
  EXPECT_TRUE(buf_failed(&b));
  check_buf(b);
  EXPECT_EQ(buf_json(&b, "j"), 0) << "the failure sticks";
  EXPECT_EQ(buf_label(&b, "j"), 0);
  buf_free(&b);
  // A string beyond the ceiling fails a fresh Buf the same way.
  EXPECT_EQ(buf_json(&b, std::string(BUF_MAX_CAP, 'j').c_str()), 0);
  EXPECT_TRUE(buf_failed(&b));
  check_buf(b);
  buf_free(&b);
}

TEST(BufJson, EscapeTableRows) {
  struct Row {
    const char *in;
    const char *out;
  } rows[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const Row &r : rows) EXPECT_EQ(json_of(r.in), r.out) << r.in;
}

// Every answer is UTF-8: each longest start of a character that is cut off
// or malformed becomes one U+FFFD, as a strict decoder (WHATWG's) reads it.
TEST(BufJson, BytesThatAreNotUtf8BecomeOneReplacementEach) {
  const std::string R = "\xef\xbf\xbd";
  struct Row {
    std::string in, out;
  } rows[] = {
      {"\x7f\xc2\x80\xdf\xbf", "\x7f\xc2\x80\xdf\xbf"},         // the ends of the 2-byte range
      {"\xe0\xa0\x80\xef\xbf\xbf", "\xe0\xa0\x80\xef\xbf\xbf"},  // ... of the 3-byte one
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"\xff\x80", R + R},                // no lead byte, a stray continuation byte
      {"a\x80" "b", "a" + R + "b"},
      {"\xc3", R},                         // cut at the end
      {"\xc3\"", R + "\\\""},              // cut before a quote
      {"\xe2\x82", R},                     // a cut 3-byte sequence: one misfit
      {"\xe2\x82" "x", R + "x"},
      {"\xf0\x9f\x98", R},                 // a cut 4-byte sequence
      {"\xc0\xaf", R + R},                 // overlong "/"
      {"\xe0\x80\xaf", R + R + R},         // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", R + R + R + R},
      {"\xed\xa0\x80", R + R + R},         // a surrogate, U+D800
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},   // U+D7FF, just below
      {"\xf4\x90\x80\x80", R + R + R + R},  // U+110000
      {"\xf5\x80", R + R},
      {"\xc3\xa9\xc3", "\xc3\xa9" + R},    // a character cut at a buffer's end
  };
  for (const Row &r : rows) EXPECT_EQ(json_of(r.in.c_str()), "\"" + r.out + "\"") << r.in;
}

TEST(BufJson, EveryByteFollowsTheTable) {
  for (int c = 1; c < 256; c++) {
    char in[2] = {(char)c, 0};
    std::string expect;
    switch (c) {
      case '"': expect = "\\\""; break;
      case '\\': expect = "\\\\"; break;
      case '\n': expect = "\\n"; break;
      case '\r': expect = "\\r"; break;
      case '\t': expect = "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          expect = esc;
        } else if (c >= 0x80) {
          expect = "\xef\xbf\xbd";  // alone, no byte from 0x80 up is UTF-8
        } else {
          expect = in;
        }
    }
    EXPECT_EQ(json_of(in), "\"" + expect + "\"") << "byte " << c;
  }
}

TEST(BufLabel, EscapesBackslashQuoteAndLineFeedOnly) {
  struct Row {
    const char *in;
    const char *out;
  } rows[] = {
      {"", "\"\""},
      {"work.team-2_b", "\"work.team-2_b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb", "\"a\\nb\""},
      {"\\n", "\"\\\\n\""},  // a backslash before an n is not a line feed
      {"\"\"\n\\", "\"\\\"\\\"\\n\\\\\""},
      {"\r\t\x01/\x7f", "\"\r\t\x01/\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Row &r : rows) {
    Buf b = BUF_INIT;
    EXPECT_EQ(buf_label(&b, r.in), 1);
    EXPECT_EQ(std::string(buf_text(&b)), r.out) << r.in;
    buf_free(&b);
  }
}

TEST(Answers, JsonHeadersAreExactly107Bytes) {
  PlatPiece headers = json_headers();
  EXPECT_EQ(std::string(headers.data, headers.len), HEADERS);
  EXPECT_EQ(headers.len, 107u);
  // An empty body shows the header block alone.
  std::string out = capture_stdout([] {
    Buf b = BUF_INIT;
    json_finish(&b, 0);
  });
  EXPECT_EQ(out, HEADERS);
}

TEST(Answers, EmitErrorWritesStatusHeadersAndBody) {
  struct Row {
    int status;
    const char *reason, *code, *detail;
    std::string body;
  } rows[] = {
      {400, "Bad Request", "bad_name", "account names use letters, digits, - _ . (max 64)",
       "{\"ok\":false,\"error\":\"bad_name\",\"detail\":\"account names use letters, digits, - _ . (max 64)\"}\n"},
      {200, "OK", "start_failed", "", "{\"ok\":false,\"error\":\"start_failed\"}\n"},
      {404, "Not Found", "unknown_action", "Sta\"tus\\\n\x01",
       "{\"ok\":false,\"error\":\"unknown_action\",\"detail\":\"Sta\\\"tus\\\\\\n\\u0001\"}\n"},
  };
  for (const Row &r : rows) {
    std::string out = capture_stdout([&] { emit_error(r.status, r.reason, r.code, r.detail); });
    EXPECT_EQ(out, "Status: " + std::to_string(r.status) + " " + r.reason + "\r\n" + HEADERS + r.body);
  }
}

TEST(Answers, JsonFinishWritesHeadersThenBodyAndFreesIt) {
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":true}\n");
  int code = -1;
  std::string out = capture_stdout([&] { code = json_finish(&b, 0); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, HEADERS + "{\"ok\":true}\n");
  EXPECT_EQ(b.data, nullptr);
  check_buf(b);
  // A body that never got an append writes nothing after the headers.
  Buf empty = BUF_INIT;
  out = capture_stdout([&] { code = json_finish(&empty, 1); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, HEADERS);
}

// The other finishes: a Status line before the JSON headers, and the
// metrics headers; a failed body gives the out-of-memory answer in both.
TEST(Answers, StatusAndMetricsFinishes) {
  const std::string metrics_headers =
      "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n\r\n";
  const std::string oom(OUT_OF_MEMORY_ANSWER);
  struct Row {
    std::function<int(Buf *)> finish;
    std::string head;
    int code;
  } rows[] = {
      {[](Buf *b) { return json_finish_status(b, 503, "Service Unavailable", 0); },
       "Status: 503 Service Unavailable\r\n" + HEADERS, 0},
      {[](Buf *b) { return metrics_finish(b, 0); }, metrics_headers, 0},
  };
  for (const Row &r : rows) {
    Buf b = BUF_INIT;
    buf_adds(&b, "body\n");
    int code = -1;
    std::string out = capture_stdout([&] { code = r.finish(&b); });
    EXPECT_EQ(out, r.head + "body\n");
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(b.data, nullptr) << "the body is freed";
    std::vector<char> big(BUF_MAX_CAP, 'z');
    buf_add(&b, big.data(), big.size());
    ASSERT_TRUE(buf_failed(&b));
    out = capture_stdout([&] { code = r.finish(&b); });
    EXPECT_EQ(out, oom);
    EXPECT_EQ(code, 1);
  }
}

// A body with a hole in it never goes out: the fixed out-of-memory answer
// does, with exit code 1, whatever exit code the body would have had.
TEST(Answers, AFailedBodyGoesOutAsTheOutOfMemoryAnswer) {
  const std::string oom = "Status: 500 Internal Server Error\r\n" + HEADERS + "{\"ok\":false,\"error\":\"out_of_memory\"}\n";
  EXPECT_EQ(std::string(OUT_OF_MEMORY_ANSWER), oom);
  std::vector<char> big(BUF_MAX_CAP, 'z');
  Buf b = BUF_INIT;
  buf_adds(&b, "{\"ok\":true,");
  buf_add(&b, big.data(), big.size());
  buf_adds(&b, "}\n");
  int code = -1;
  std::string out = capture_stdout([&] { code = json_finish(&b, 0); });
  EXPECT_EQ(out, oom);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_FALSE(buf_failed(&b)) << "json_finish frees the body";
  // emit_error builds its answer in a Buf of its own.
  std::string huge(BUF_MAX_CAP, 'd');
  out = capture_stdout([&] { emit_error(200, "OK", "start_failed", huge.c_str()); });
  EXPECT_EQ(out, oom);
}
