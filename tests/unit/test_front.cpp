// The request front: query string reading, the account name and force
// checks, and the node password gate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "front/front.h"
#include "scratch.h"

// query_has matches a key only as a whole pair key. The key must start the query or follow an "&",
// and must end at "=", "&" or the end of the string. So "myaction=1" fails because the key starts
// mid-pair, and "actions=1" fails on the extra "s". Case matters and nothing is decoded. An empty
// key matches only a pair that begins with "=".
TEST(QueryHas, Rows) {
  struct Row {
    const char *query, *key;
    int expect;
  } rows[] = {
      {"action=status", "action", 1},
      {"action", "action", 1},
      {"action&format", "format", 1},
      {"x=1&action=", "action", 1},
      {"x=1&action&y", "action", 1},
      {"actions=1", "action", 0},        // a longer key that begins with it
      {"myaction=1", "action", 0},       // ... or ends with it
      {"x=action&y=1", "action", 0},     // only at a pair start
      {"x=1&&action=1", "action", 1},
      {"x=1&", "action", 0},
      {"x=1&", "", 0},                   // a trailing "&" starts no pair
      {"Action=1", "action", 0},
      {"action%3D1", "action", 0},       // nothing is decoded
      {"", "action", 0},
      {"=1", "", 1},
  };
  for (const Row &r : rows) EXPECT_EQ(query_has(r.query, r.key), r.expect) << r.query << " / " << r.key;
  // A null query counts as one with no keys.
  EXPECT_EQ(query_has(nullptr, "action"), 0);
}

// A bare key with no "=" is skipped, so a later pair can match. The first matching pair wins, and
// the value runs to the next "&" while keeping any further "=". Values are copied raw. When
// nothing is found, out is set to "".
TEST(GetQueryVal, Rows) {
  struct Row {
    const char *query, *key;
    // The buffer size handed to get_query_val. The real buffer is always 300 bytes, so this limits
    // only how much may be written.
    size_t size;
    int found;
    const char *value;
  } rows[] = {
      {"name=work&action=poll", "name", 96, 1, "work"},
      {"action=poll&name=work", "name", 96, 1, "work"},
      {"name=", "name", 96, 1, ""},
      {"name&name=b", "name", 96, 1, "b"},              // a bare key is passed over
      {"name", "name", 96, 0, ""},
      {"action=a&action=b", "action", 64, 1, "a"},      // the first pair wins
      {"pwd=a=b&c", "pwd", 256, 1, "a=b"},
      {"pwd=a%20b+c", "pwd", 256, 1, "a%20b+c"},        // raw, undecoded
      {"xname=a&name=b", "name", 96, 1, "b"},
      {"names=a", "name", 96, 0, ""},
      {"x=name=a", "name", 96, 0, ""},
      {"force=yes", "force", 8, 1, "yes"},
      {"force=truetrue", "force", 8, 1, "truetru"},     // cut to the size less one
      {"a=1&", "a", 8, 1, "1"},
      {"a=1&", "b", 8, 0, ""},
      {"", "name", 96, 0, ""},
      {"k=v", "k", 1, 1, ""},
      {"a=\xc3\xa9\xc3\xa9", "a", 4, 1, "\xc3\xa9"},  // never inside a character
      {"a=x\xe2\x82\xac", "a", 4, 1, "x"},
      {"a=x\xe2\x82\xac", "a", 5, 1, "x\xe2\x82\xac"},
  };
  for (const Row &r : rows) {
    char out[300];
    // The 'Z' fill makes a value that was never written or left unterminated show up as Z bytes,
    // instead of matching by chance.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(get_query_val(r.query, r.key, out, r.size), r.found) << r.query;
    // The cuts follow size minus one and stop at whole UTF-8 characters. With size 8, "truetrue"
    // gives "truetru". With size 4, two 2-byte characters would need 5 bytes, so one is kept. "x"
    // plus a 3-byte euro needs 5, so size 4 keeps only "x".
    EXPECT_STREQ(out, r.value) << r.query;
  }
  // out starts as "junk" to show that a null query still clears it.
  char out[8] = "junk";
  EXPECT_EQ(get_query_val(nullptr, "name", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

// Only "1", "y", "yes", "t", "true", "True" and "TRUE" are accepted here. "Y" and "Yes" fail, so
// only the word true has case variants. Surrounding blanks are not trimmed.
TEST(ForceFlag, Rows) {
  struct Row {
    const char *value;
    int expect;
  } rows[] = {
      {"1", 1},   {"y", 1},   {"yes", 1}, {"t", 1},     {"true", 1}, {"True", 1}, {"TRUE", 1},
      {"Y", 0},   {"Yes", 0}, {"0", 0},   {"n", 0},     {"no", 0},   {"", 0},     {" 1", 0},
      {"on", 0},  {"2", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(force_flag(r.value), r.expect) << r.value;
}

// A query without min_valid is ok with 0 seconds. A present value must be 1 to 15 ASCII digits,
// and leading zeros are allowed: "007" gives 7. Sixteen digits fail even when they spell 1, so the
// limit is on digit count, which keeps every value below 2^53. Signs, escapes, blanks and units
// fail, and so does an empty or bare key.
TEST(MinValidValue, Rows) {
  struct Row {
    const char *query;
    int ok;
    int64_t seconds;
  } rows[] = {
      {"action=health", 1, 0},
      {"", 1, 0},
      {"min_valid=0", 1, 0},
      {"action=health&min_valid=3600", 1, 3600},
      {"min_valid=007&x=1", 1, 7},
      {"min_valid=999999999999999", 1, 999999999999999},  // 15 digits: below 2^53
      {"xmin_valid=x&min_valid=5", 1, 5},
      {"min_valid=0000000000000001", 0, 0},  // 16 digits
      {"min_valid=999999999999999999", 0, 0},
      {"min_valid=", 0, 0},
      {"min_valid", 0, 0},
      {"min_valid&x=1", 0, 0},
      {"min_valid=-1", 0, 0},
      {"min_valid=+1", 0, 0},
      {"min_valid=1.5", 0, 0},
      {"min_valid=%31", 0, 0},
      {"min_valid=1%20", 0, 0},
      {"min_valid=1h", 0, 0},
      {"min_valid= 1", 0, 0},
      {"min_valid=x&min_valid=5", 0, 0},  // the first pair decides, as for every key
  };
  for (const Row &r : rows) {
    // seconds starts at -1, so every row, refusals included, proves the call wrote 0 or the parsed
    // count.
    int64_t seconds = -1;
    EXPECT_EQ(min_valid_value(r.query, &seconds), r.ok) << r.query;
    EXPECT_EQ(seconds, r.seconds) << r.query;
  }
}

// body_length reads a CONTENT_LENGTH value against a cap of 1048576. Only plain decimal digits
// count; signs, blanks, hex, exponents or trailing bytes give 0. Anything above the cap, including
// a value too long for any integer, gives the cap: "1048577" gives 1048576.
TEST(BodyLength, Rows) {
  struct Row {
    const char *value;
    size_t expect;
  } rows[] = {
      {nullptr, 0},          {"", 0},         {"0", 0},          {"17", 17},       {"0017", 17},
      {"1048576", 1048576},  {"1048577", 1048576},                 {"99999999999999999999999", 1048576},
      {"-5", 0},             {"+5", 0},       {" 5", 0},         {"5 ", 0},        {"5x", 0},
      {"0x10", 0},           {"1e3", 0},
  };
  for (const Row &r : rows) {
    const char *shown = r.value ? r.value : "(null)";
    EXPECT_EQ(body_length(r.value, nullptr, 1048576), r.expect) << shown;
    // A Transfer-Encoding counts only where CONTENT_LENGTH is absent or empty.
    size_t streamed = r.value && r.value[0] ? r.expect : 1048576;
    // With "chunked", a non-empty length still decides. With a null or empty length, the result is
    // the cap.
    EXPECT_EQ(body_length(r.value, "chunked", 1048576), streamed) << shown << " chunked";
    // An empty encoding counts as none, so the result matches a null encoding.
    EXPECT_EQ(body_length(r.value, "", 1048576), r.expect) << shown << " empty encoding";
  }
}

// The whole string is compared byte for byte. Case matters, a prefix or an extra byte fails, and
// two empty strings are equal.
TEST(SecretEqual, Rows) {
  struct Row {
    const char *given, *secret;
    int expect;
  } rows[] = {
      {"s3cret", "s3cret", 1}, {"s3cret", "s3creT", 0}, {"S3CRET", "s3cret", 0}, {"s3cre", "s3cret", 0},
      {"s3crett", "s3cret", 0}, {"", "s3cret", 0},      {"s3cret", "", 0},       {"", "", 1},
      {"s3cret ", "s3cret", 0}, {"xs3cret", "s3cret", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(secret_equal(r.given, r.secret), r.expect) << r.given << " vs " << r.secret;
}

// percent_decode reads exactly n bytes into a 256-byte buffer. It fails on a "%" without two hex
// digits, on %00, or when the decoded result exceeds 255 bytes, and out is then "". The 255 "%41"
// escapes are 765 input bytes but decode to 255, which fit with the NUL; one more escape fails.
TEST(PercentDecode, Rows) {
  const std::string fits(255, 'f');
  std::string a255_encoded;  // 765 bytes that decode to 255
  for (int i = 0; i < 255; i++) a255_encoded += "%41";
  struct Row {
    std::string value;
    int plus_is_blank;
    // Result of the call: 1 when decoded, 0 when refused.
    int ok;
    std::string out;
  } rows[] = {
      {"", 1, 1, ""},
      {"plain-text_1.2~", 1, 1, "plain-text_1.2~"},
      {"%40%23%26%2B%25%2F%3D%20", 1, 1, "@#&+%/= "},
      {"%2b%2f%3d", 0, 1, "+/="},          // either case of hex digit
      {"a+b", 1, 1, "a b"},
      {"a+b", 0, 1, "a+b"},
      {"a%2Bb+c", 1, 1, "a+b c"},
      {"%C3%A9", 1, 1, "\xc3\xa9"},
      {"%", 1, 0, ""},                     // a "%" without two hex digits
      {"%4", 1, 0, ""},
      {"%4g", 1, 0, ""},
      {"100%", 0, 0, ""},
      {"%00", 1, 0, ""},                   // no password holds a NUL
      {"%2500", 1, 1, "%00"},              // decoded once only
      {fits, 1, 1, fits},                  // 255 bytes fit the 256-byte buffer
      {fits + "f", 1, 0, ""},
      {a255_encoded, 1, 1, std::string(255, 'A')},  // the limit is on the decoded bytes
      {a255_encoded + "%41", 1, 0, ""},
  };
  for (const Row &r : rows) {
    char out[256];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(percent_decode(r.value.data(), r.value.size(), r.plus_is_blank, out, sizeof out), r.ok) << r.value;
    EXPECT_EQ(std::string(out), r.out) << r.value;
  }
  // Only the `n` bytes given are read: an escape cut by the end is no escape.
  char out[8];
  // With n = 2, "%41" is seen as "%4", an incomplete escape, and fails. "ab%41" is seen as "ab",
  // which succeeds without touching the escape.
  EXPECT_EQ(percent_decode("%41", 2, 1, out, sizeof out), 0);
  EXPECT_EQ(percent_decode("ab%41", 2, 1, out, sizeof out), 1);
  EXPECT_STREQ(out, "ab");
}

// gate_check reads BOT_PASSWORD, HTTP_X_BOT_PASSWORD, HTTP_AUTHORIZATION and QUERY_STRING. An
// unset or empty BOT_PASSWORD passes. Otherwise any one matching source passes: the header as it
// stands, or Authorization with optional leading spaces and "Bearer" in any case plus one or more
// spaces, but no tabs or trailing blank. The first pwd pair also passes, matched raw or decoded
// once, with "+" as a blank or as itself.
TEST(Gate, Rows) {
  const std::string long_pw(256, 'p');
  const std::string pw255(255, 'p');
  const std::string q_long = "pwd=" + long_pw;
  const std::string q255 = "pwd=" + pw255;
  const std::string bearer_long = "Bearer " + long_pw;
  std::string q255_encoded = "pwd=";
  // "%70" decodes to "p", so q255_encoded decodes to pw255 and q_long_encoded to the 256-byte
  // long_pw.
  for (int i = 0; i < 255; i++) q255_encoded += "%70";  // "p"
  const std::string q_long_encoded = q255_encoded + "%70";
  // The JUNK rows fail, so a 255-byte password followed by more bytes is never cut to fit.
  // 256-byte passwords still pass raw and encoded.
  const std::string q255_junk = q255 + "JUNK";
  const std::string q255_encoded_junk = q255_encoded + "JUNK";
  struct Row {
    const char *bot, *header, *auth, *query;
    int expect;
  } rows[] = {
      {nullptr, nullptr, nullptr, nullptr, 1},           // no node password: no gate
      {"", nullptr, nullptr, nullptr, 1},
      {"s3cret", nullptr, nullptr, nullptr, 0},
      {"s3cret", nullptr, nullptr, "action=status", 0},
      {"s3cret", "s3cret", "Bearer wrong", "pwd=wrong", 1},
      {"s3cret", "wrong", nullptr, "pwd=s3cret", 1},
      {"s3cret", "", nullptr, "action=x&pwd=s3cret&name=a", 1},
      {"s3cret", "S3CRET", nullptr, nullptr, 0},
      {"s3cret", " s3cret", nullptr, nullptr, 0},       // nothing is trimmed
      {"s3cret", nullptr, "Bearer s3cret", nullptr, 1},
      {"s3cret", nullptr, "  bearer    s3cret", nullptr, 1},
      {"s3cret", nullptr, "BEARER s3cret", nullptr, 1},
      {"s3cret", nullptr, "Bearers3cret", nullptr, 0},
      {"s3cret", nullptr, "Bearer s3cret ", nullptr, 0},
      {"s3cret", nullptr, "Bearer \ts3cret", nullptr, 0},
      {"s3cret", nullptr, "\tBearer s3cret", nullptr, 0},
      {"s3cret", nullptr, "Basic s3cret", nullptr, 0},
      {"s3cret", nullptr, "Bearer wrong", "pwd=s3cret", 1},
      {"s3cret", nullptr, nullptr, "pwd=wrong&pwd=s3cret", 0},  // the first pwd decides
      {"s3cret", nullptr, nullptr, "pwd", 0},
      {"a&b", nullptr, nullptr, "pwd=a&b", 0},
      {"a&b", "a&b", nullptr, "pwd=a", 1},
      // Percent-decoded too, with "+" as a blank or as itself; as it stands still passes.
      {"a b", nullptr, nullptr, "pwd=a%20b", 1},
      {"a b", nullptr, nullptr, "pwd=a+b", 1},
      {"a+b", nullptr, nullptr, "pwd=a+b", 1},
      {"a+b", nullptr, nullptr, "pwd=a%2Bb", 1},
      {"a+b c", nullptr, nullptr, "pwd=a+b%20c", 1},
      {"a+b c", nullptr, nullptr, "pwd=a%2Bb+c", 1},
      {"p@s#&+%/= x", nullptr, nullptr, "pwd=p%40s%23%26%2B%25%2F%3D%20x", 1},
      {"p@s#&+%/= x", nullptr, nullptr, "pwd=p%40s%23%26%2B%25%2F%3D+x", 1},
      {"50%off", nullptr, nullptr, "pwd=50%off", 1},    // no escape: as it stands
      {"50%25", nullptr, nullptr, "pwd=50%25", 1},
      {"50%", nullptr, nullptr, "pwd=50%25", 1},
      {"a%20b", nullptr, nullptr, "pwd=a%2520b", 1},
      {"a%20b", nullptr, nullptr, "pwd=a%20b", 1},
      {"a b", nullptr, nullptr, "pwd=a%2520b", 0},    // decoded once only
      {"ab", nullptr, nullptr, "pwd=a%00b", 0},
      {"a", nullptr, nullptr, "pwd=a%00", 0},
      {"a b", nullptr, nullptr, "pwd=a%20b&pwd=x", 1},
      {long_pw.c_str(), nullptr, nullptr, q_long.c_str(), 1},  // compared whole, whatever its length
      {long_pw.c_str(), nullptr, nullptr, q_long_encoded.c_str(), 1},
      {pw255.c_str(), nullptr, nullptr, q255_junk.c_str(), 0},  // never cut to fit
      {pw255.c_str(), nullptr, nullptr, q255_encoded_junk.c_str(), 0},
      {pw255.c_str(), nullptr, nullptr, q255_encoded.c_str(), 1},
      {long_pw.c_str(), long_pw.c_str(), nullptr, nullptr, 1},
      {long_pw.c_str(), nullptr, bearer_long.c_str(), nullptr, 1},
      {pw255.c_str(), nullptr, nullptr, q255.c_str(), 1},
  };
  for (const Row &r : rows) {
    // Each row gets its own EnvGuard and puts all four variables, with nullptr where the row
    // leaves one unset, so nothing carries over from an earlier row.
    EnvGuard env;
    env.put("BOT_PASSWORD", r.bot);
    env.put("HTTP_X_BOT_PASSWORD", r.header);
    env.put("HTTP_AUTHORIZATION", r.auth);
    env.put("QUERY_STRING", r.query);
    // fault starts as PASSWORD_USABLE; these rows check only the result.
    PasswordFile fault = PASSWORD_USABLE;
    EXPECT_EQ(gate_check(&fault), r.expect) << "bot=" << (r.bot ? r.bot : "(unset)")
                                      << " header=" << (r.header ? r.header : "(unset)")
                                      << " auth=" << (r.auth ? r.auth : "(unset)")
                                      << " query=" << (r.query ? r.query : "(unset)");
  }
}

// BOT_PASSWORD_FILE is used only when BOT_PASSWORD is unset or empty. Its one trailing line end is
// dropped, so "from-file%0A" is refused. A non-empty BOT_PASSWORD wins even over a missing file.
// An empty file name counts as unset. A missing, empty, blank-only or directory file gives
// GATE_UNCONFIGURED, whatever the query.
TEST(Gate, PasswordFromAFile) {
  ScratchDir dir;
  std::string file = dir.write("pw", "from-file\n");
  std::string empty = dir.write("empty", "");
  std::string blanks = dir.write("blanks", "\n\n");
  std::string missing = dir / "missing";
  struct Row {
    const char *bot, *bot_file, *query;
    int expect;
  } rows[] = {
      {nullptr, file.c_str(), "pwd=from-file", GATE_PASSED},
      {nullptr, file.c_str(), "pwd=from-file%0A", GATE_REFUSED},
      {nullptr, file.c_str(), nullptr, GATE_REFUSED},
      {"", file.c_str(), "pwd=from-file", GATE_PASSED},  // an empty BOT_PASSWORD is unset
      {"env", file.c_str(), "pwd=env", GATE_PASSED},     // BOT_PASSWORD first, the file unread
      {"env", file.c_str(), "pwd=from-file", GATE_REFUSED},
      {"env", missing.c_str(), "pwd=env", GATE_PASSED},
      {nullptr, "", nullptr, GATE_PASSED},  // named by an empty value: not named
      {nullptr, missing.c_str(), "pwd=x", GATE_UNCONFIGURED},
      {nullptr, empty.c_str(), "pwd=", GATE_UNCONFIGURED},
      {nullptr, dir.path().c_str(), nullptr, GATE_UNCONFIGURED},
      {nullptr, blanks.c_str(), "pwd=%0A", GATE_UNCONFIGURED},
  };
  for (const Row &r : rows) {
    EnvGuard env;
    env.put("BOT_PASSWORD", r.bot);
    env.put("BOT_PASSWORD_FILE", r.bot_file);
    // The header and Authorization are left unset so the query is the only password given.
    env.put("HTTP_X_BOT_PASSWORD", nullptr);
    env.put("HTTP_AUTHORIZATION", nullptr);
    env.put("QUERY_STRING", r.query);
    PasswordFile fault = PASSWORD_USABLE;
    EXPECT_EQ(gate_check(&fault), r.expect) << (r.bot ? r.bot : "(unset)") << " / " << r.bot_file << " / "
                                      << (r.query ? r.query : "(unset)");
  }
}
