// The status record: credential scanning, the named accounts, the collection
// from every source, and the status JSON fragment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "scratch.h"
#include "status/status.h"

namespace {

// Renders a Status with emit_status into a fresh Buf, copies the text out and frees the Buf. The
// tests compare these fragments whole: they carry no opening brace and no trailing newline, so a
// caller builds the object around them.
std::string fragment(const Status &st) {
  Buf b = BUF_INIT;
  emit_status(&b, &st);
  std::string s = buf_text(&b);
  buf_free(&b);
  return s;
}

// Every byte zero: all flags false, every count and time 0, every char array an empty string.
// Tests start from it so that only the fields they set differ from the empty fragment in
// EmitStatus.EmptyRecordAndAppending.
Status zeroed() {
  Status st;
  memset(&st, 0, sizeof st);
  return st;
}

// A home directory in a scratch directory, with no overrides and no login
// CLI on this node.
class StatusHome : public ::testing::Test {
 protected:
  // HOME points at the scratch directory and the four path overrides are cleared, so every default
  // path the collection reads resolves under the scratch home, e.g.
  // HOME/.copilot/.credentials.json.
  void SetUp() override {
    env.set("HOME", home.path());
    for (const char *v : {"COPILOT_CREDS_PATH", "COPILOT_ACCOUNTS_DIR", "COPILOT_ENV_DIR", "COPILOT_PENDING_DIR"})
      env.unset(v);
    // This path is never written, so collection finds no login program and cli_present stays 0
    // unless a test calls login_cli.
    env.set("COPILOT_LOGIN_BIN", home / "no-login-cli");
  }

  // Each helper writes one source file at the default place under HOME that collect_status reads,
  // and returns what home.write returns.
  std::string creds(const std::string &text) { return home.write(".copilot/.credentials.json", text); }
  std::string config(const std::string &text) { return home.write(".copilot/config.json", text); }
  std::string cache(const std::string &text) { return home.write(".copilot/.copilot-token-cache.json", text); }
  std::string profile(const std::string &text) { return home.write(".claude/drevalin-env/copilot.txt", text); }
  // A pending-login marker for account `name`. Its content does not matter:
  // PendingAndProfileOverrides writes an empty one and still gets pending 1.
  std::string marker(const std::string &name) { return home.write(".claude/.login-pending/copilot-" + name + ".json", "{}"); }
  std::string account(const std::string &file, const std::string &text) {
    return home.write(".copilot/accounts/" + file, text);
  }
  // A stand-in login CLI that records its arguments and prints `reply`.
  void login_cli(const std::string &reply, int exit_code = 0) {
    home.write("cli-reply", reply);
    // The script writes its arguments, joined by spaces, to cli-args, prints cli-reply and exits
    // with exit_code. LoginCliStatus reads the arguments back to check "--status" or "--status
    // --name work".
    std::string bin = home.script("cli/login", "printf '%s' \"$*\" > '" + (home / "cli-args") + "'\ncat '" +
                                                   (home / "cli-reply") + "'\nexit " + std::to_string(exit_code) + "\n");
    env.set("COPILOT_LOGIN_BIN", bin);
  }
  // Returns at most 255 bytes of what the script recorded, or "(not run)" when cli-args was never
  // written.
  std::string cli_args_seen() {
    FILE *f = fopen((home / "cli-args").c_str(), "rb");
    if (!f) return "(not run)";
    char buf[256] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf, n);
  }

  Status collect(const char *name = "") {
    Status st;
    // 0x5a in every byte turns a field that collect_status forgets into visible garbage, such as a
    // huge count or an unterminated name, rather than a zero that passes by luck.
    memset(&st, 0x5a, sizeof st);  // collect_status must clear everything itself
    collect_status(&st, name);
    return st;
  }

  ScratchDir home;
  EnvGuard env;
};

// A token, a scope and a login. One scan sets logged_in 1, scope "repo" and user "bob".
// EverySourceOnDisk shows that user being replaced by the config file's login.
const char TOKEN_CREDS[] = "{\"github_token\":\"gho_abc\",\"scope\":\"repo\",\"login\":\"bob\"}";

}  // namespace

// ---- Token test and credential scanning -------------------------------------

TEST(ScanToken, Rows) {
  // A key counts only as an object key followed by a colon and a non-empty string. Top-level keys
  // are tried first, and a nested key is found by the fallback. Keys match exactly, so "tokens",
  // "my_token" and "github_token" never match "token". An unterminated "x" still counts, because
  // one character after the opening quote is enough. A bare opening quote does not count.
  struct Row {
    const char *text;
    const char *key;
    int expect;
  } rows[] = {
      {"{\"github_token\":\"gho_x\"}", "github_token", 1},
      {"{\"token\":\"x\"}", "token", 1},
      {"{ \"token\" : \"x\" }", "token", 1},
      {"{\"token\":\"\"}", "token", 0},  // an empty string holds no token
      {"{\"token\":0}", "token", 0},
      {"{\"token\":false}", "token", 0},
      {"{\"token\":true}", "token", 0},
      {"{\"token\":null}", "token", 0},
      {"{\"token\":null,\"scope\":\"s\"}", "token", 0},  // the next key's quote is no value
      {"{\"token\":{\"v\":\"x\"}}", "token", 0},
      {"{\"a\":{\"token\":\"x\"}}", "token", 1},       // nested: found by the fallback
      {"[{\"token\":\"x\"}]", "token", 1},
      {"{\"a\":{\"token\"\t:\n \"x\"}}", "token", 1},
      {"{\"a\":{\"token\":\"\"}}", "token", 0},
      {"{\"a\":[\"token\",\"x\"]}", "token", 0},       // a string value, not a key
      {"{\"a\":\"token\",\"b\":{\"token\":\"y\"}}", "token", 1},  // a later occurrence is a key
      {"{\"token\":\"\",\"a\":{\"token\":\"z\"}}", "token", 1},
      {"{\"note\":\"say \\\"token\\\": \\\"x\\\"\"}", "token", 0},
      {"{\"tokens\":\"x\",\"my_token\":\"y\"}", "token", 0},
      {"{\"token\":\"x", "token", 1},
      {"{\"token\":\"", "token", 0},
      {"{\"github_token\":\"x\"}", "token", 0},
      {"", "token", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(scan_token(r.text, r.key), r.expect) << r.text;
  // A null text holds no token and is not read.
  EXPECT_EQ(scan_token(nullptr, "token"), 0);
}

TEST(ScanCreds, Rows) {
  // 600 and 200 bytes, so the rows show the copies being cut: scope to 255 bytes and login to 95.
  const std::string long_scope = "{\"scope\":\"" + std::string(600, 's') + "\"}";
  const std::string long_login = "{\"login\":\"" + std::string(200, 'l') + "\"}";
  // The pre_* fields give the record's state before the scan. A scan never clears logged_in, never
  // replaces a user already set, and never overwrites with an empty or non-string value, e.g.
  // "old" survives "scope":null.
  struct Row {
    std::string text;
    int pre_logged;
    const char *pre_user, *pre_scope;
    int logged;
    std::string user, scope;
  } rows[] = {
      {TOKEN_CREDS, 0, "", "", 1, "bob", "repo"},
      {"{\"token\":\"t\"}", 0, "", "", 1, "", ""},
      {"{\"scope\":\"s\",\"login\":\"bob\"}", 0, "", "", 0, "bob", "s"},  // no token, fields still taken
      {"{\"x\":\"ab gho_c\"}", 0, "", "", 1, "", ""},                       // gho_ anywhere
      {"{\"x\":\"GHO_abc\"}", 0, "", "", 0, "", ""},
      {"{\"token\":\"\",\"github_token\":0}", 0, "", "", 0, "", ""},
      {"{\"login\":\"bob\"}", 0, "alice", "", 0, "alice", ""},           // user already set: kept
      {"{}", 1, "", "", 1, "", ""},                                        // never cleared
      {"{\"scope\":\"\",\"login\":\"\"}", 0, "u", "old", 0, "u", "old"},
      {"{\"scope\":null}", 0, "", "old", 0, "", "old"},
      {"{\"a\":{\"scope\":\"in\",\"login\":\"in\"}}", 0, "", "", 0, "", ""},
      {long_scope, 0, "", "", 0, "", std::string(255, 's')},
      {long_login, 0, "", "", 0, std::string(95, 'l'), ""},
      // A file's text ends at its first NUL, also when its size is given.
      {std::string("{\"scope\":\"a\"}\0{\"token\":\"gho_x\",\"login\":\"z\"}", 43), 0, "", "", 0, "", "a"},
      {std::string("{\"login\":\"gho_1\"\0,\"scope\":\"s\"}", 30), 0, "", "", 1, "gho_1", ""},
  };
  // Each row runs twice: once with no limit and once with the limit at the string's end. The NUL
  // rows agree either way. In the 43-byte row only {"scope":"a"} is read, so the token after the
  // NUL is never seen. In the last row, "gho_1" inside the login is enough for logged_in 1.
  for (const Row &r : rows)
    for (const char *limit : {(const char *)nullptr, r.text.c_str() + r.text.size()}) {
      Status st = zeroed();
      st.logged_in = r.pre_logged;
      snprintf(st.user, sizeof st.user, "%s", r.pre_user);
      snprintf(st.scope, sizeof st.scope, "%s", r.pre_scope);
      scan_creds(r.text.c_str(), &st, limit);
      EXPECT_EQ(st.logged_in, r.logged) << r.text << (limit ? " (size given)" : "");
      EXPECT_EQ(std::string(st.user), r.user) << r.text << (limit ? " (size given)" : "");
      EXPECT_EQ(std::string(st.scope), r.scope) << r.text << (limit ? " (size given)" : "");
    }
  // Null text with the default limit leaves logged_in at 1: a scan that reads nothing clears
  // nothing.
  Status st = zeroed();
  st.logged_in = 1;
  scan_creds(nullptr, &st);
  EXPECT_EQ(st.logged_in, 1);
}

// ---- Status JSON ------------------------------------------------------------

TEST(EmitStatus, SampleFragment) {
  Status st = zeroed();
  st.logged_in = 1;
  snprintf(st.user, sizeof st.user, "alice");
  snprintf(st.account, sizeof st.account, "default");
  st.expires_in_sec = 1500;
  st.expires_at = 1700001500;
  st.cache_present = 1;
  st.cli_present = 1;
  snprintf(st.credentials_path, sizeof st.credentials_path, "/home/alice/.copilot/.credentials.json");
  // pending_path and profile_path get values that must not appear in the fragment; emit_status
  // omits both paths.
  snprintf(st.pending_path, sizeof st.pending_path, "/never/shown");
  snprintf(st.profile_path, sizeof st.profile_path, "/never/shown");
  snprintf(st.scope, sizeof st.scope, "s1");
  snprintf(st.profile_model, sizeof st.profile_model, "m1");
  st.profile_exists = 1;
  // In these tests named_accounts is false with 0 or 1 entries (the empty and one-account tests)
  // and true with the 2 entries here.
  st.account_count = 2;
  snprintf(st.accounts[0].name, sizeof st.accounts[0].name, "work");
  st.accounts[0].logged_in = 1;
  st.accounts[0].expires_in_sec = 1500;
  snprintf(st.accounts[1].name, sizeof st.accounts[1].name, "spare");
  // Each accounts entry carries only name, logged_in, expires_in_sec and expired. There is no
  // accounts_omitted key, because that count is 0.
  EXPECT_EQ(fragment(st),
            "\"logged_in\":true,\"user\":\"alice\",\"has_refresh\":false,\"account\":\"default\",\"pending\":false,"
            "\"expires_in_sec\":1500,\"expired\":false,\"cache_present\":true,\"cli_present\":true,"
            "\"credentials_path\":\"/home/alice/.copilot/.credentials.json\",\"scope\":\"s1\",\"profile\":\"m1\","
            "\"profile_exists\":true,\"named_accounts\":true,\"accounts\":[{\"name\":\"work\",\"logged_in\":true,"
            "\"expires_in_sec\":1500,\"expired\":false},{\"name\":\"spare\",\"logged_in\":false,\"expires_in_sec\":0,"
            "\"expired\":false}]");
}

TEST(EmitStatus, EmptyRecordAndAppending) {
  Status st = zeroed();
  Buf b = BUF_INIT;
  // emit_status appends after whatever the Buf holds, with no leading comma and no closing brace.
  // The caller writes the opening part and closes the object itself.
  buf_adds(&b, "{\"ok\":true,");
  emit_status(&b, &st);
  EXPECT_STREQ(buf_text(&b),
               "{\"ok\":true,\"logged_in\":false,\"user\":\"\",\"has_refresh\":false,\"account\":\"\",\"pending\":false,"
               "\"expires_in_sec\":0,\"expired\":false,\"cache_present\":false,\"cli_present\":false,"
               "\"credentials_path\":\"\",\"scope\":\"\",\"profile\":\"\",\"profile_exists\":false,"
               "\"named_accounts\":false,\"accounts\":[]");
  buf_free(&b);
}

TEST(EmitStatus, OneAccountNegativeExpiryAndEscapes) {
  Status st = zeroed();
  st.logged_in = 1;
  st.pending = 1;
  st.expired = 1;
  // A negative count goes out signed, as -42, and expired is printed from its own flag, not
  // derived from the count.
  st.expires_in_sec = -42;
  snprintf(st.credentials_path, sizeof st.credentials_path, "/h/a\"b\\c\n");
  snprintf(st.user, sizeof st.user, "\x01u");
  st.account_count = 1;
  snprintf(st.accounts[0].name, sizeof st.accounts[0].name, "solo");
  st.accounts[0].logged_in = 1;
  st.accounts[0].expired = 1;
  st.accounts[0].expires_in_sec = -42;
  std::string f = fragment(st);
  EXPECT_NE(f.find("\"user\":\"\\u0001u\","), std::string::npos) << f;
  EXPECT_NE(f.find("\"pending\":true,\"expires_in_sec\":-42,\"expired\":true,"), std::string::npos) << f;
  EXPECT_NE(f.find("\"credentials_path\":\"/h/a\\\"b\\\\c\\n\","), std::string::npos) << f;
  EXPECT_NE(f.find("\"named_accounts\":false,\"accounts\":[{\"name\":\"solo\",\"logged_in\":true,"
                   "\"expires_in_sec\":-42,\"expired\":true}]"),
            std::string::npos)
      << f;
  // The newline in credentials_path is written as the two-character escape \n, so the fragment
  // stays on one line and ends with the array's bracket.
  EXPECT_EQ(f.find('\n'), std::string::npos);
  EXPECT_EQ(f.back(), ']');
}

// ---- Named accounts ---------------------------------------------------------

TEST_F(StatusHome, OnlyAddressableAccountsListedSorted) {
  // The expected order below ignores case, and on a tie "A" comes before "a"; e.g. "Work" sorts
  // after "pipe" even though 'W' is below 'a' in byte order.
  account("b.json", "{\"token\":\"t\"}");
  account("A.json", "{\"scope\":\"no token\"}");
  account("a.json", "{\"x\":\"gho_1\"}");
  account("Work.json", "{\"github_token\":\"w\"}");
  account(std::string(64, 'z') + ".json", "{\"token\":\"t\"}");
  // Files no request can name: never listed, never counted.
  for (const std::string &file :
       {std::string(".json"), std::string("Work2.JSON"), std::string("-dash.json"), std::string(".hidden.json"),
        std::string("with space.json"), std::string("new\nline.json"), std::string("caf\xc3\xa9.json"),
        std::string("nul.json"), std::string("Com1.x.json"), std::string(65, 'y') + ".json",
        std::string("notes.txt"), std::string("x.json.bak")})
    account(file, "{\"token\":\"t\"}");
  // A directory named d.json is left out. A dangling symlink and a FIFO are both listed, with
  // logged_in 0, because neither can be read for a token.
  home.mkdir(".copilot/accounts/d.json");
  std::string dir = home / ".copilot/accounts";
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/gone.json").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/pipe.json").c_str(), 0644), 0);  // must not block the listing

  struct Expect {
    std::string name;
    int logged_in;
  } expect[] = {{"A", 0}, {"a", 1}, {"b", 1}, {"gone", 0}, {"pipe", 0}, {"Work", 1}, {std::string(64, 'z'), 1}};
  Status st = zeroed();
  // Stale counts are put in first: scan_accounts must reset both, even the omitted count it would
  // otherwise only raise.
  st.account_count = 9;
  st.accounts_omitted = 4;
  // If opening the FIFO blocks, the default SIGALRM action ends the test process after 20 seconds
  // instead of hanging the run.
  alarm(20);
  scan_accounts(&st, 1000);
  alarm(0);
  ASSERT_EQ(st.account_count, (int)(sizeof expect / sizeof expect[0]));
  EXPECT_EQ(st.accounts_omitted, 0);
  for (int i = 0; i < st.account_count; i++) {
    EXPECT_EQ(std::string(st.accounts[i].name), expect[i].name) << i;
    EXPECT_EQ(st.accounts[i].logged_in, expect[i].logged_in) << expect[i].name;
    EXPECT_EQ(st.accounts[i].expires_in_sec, 0) << "no expiry known";
    EXPECT_EQ(st.accounts[i].expired, 0);
  }
  // Only the token state is taken from the named files.
  EXPECT_EQ(st.logged_in, 0);
  EXPECT_STREQ(st.scope, "");
}

TEST_F(StatusHome, AccountsTakeTheNodeExpiry) {
  // Only "in" has a token; the "in" entry sorts first, so index 0 is always the logged-in account.
  account("in.json", "{\"token\":\"t\"}");
  account("out.json", "{}");
  struct Row {
    int64_t expires_at, now, in_sec;
    int expired;
  } rows[] = {
      {0, 1500, 0, 0},        // no expiry known
      {2000, 1500, 500, 0},
      {1500, 1500, 0, 1},     // expiring now counts as expired
      {1000, 1500, -500, 1},
  };
  for (const Row &r : rows) {
    Status st = zeroed();
    st.expires_at = r.expires_at;
    scan_accounts(&st, r.now);
    ASSERT_EQ(st.account_count, 2);
    EXPECT_STREQ(st.accounts[0].name, "in");
    EXPECT_EQ(st.accounts[0].expires_in_sec, r.in_sec) << r.expires_at;
    EXPECT_EQ(st.accounts[0].expired, r.expired) << r.expires_at;
    EXPECT_EQ(st.accounts[1].expires_in_sec, 0) << "an account without a token shows no expiry";
    EXPECT_EQ(st.accounts[1].expired, 0);
  }
}

TEST_F(StatusHome, AccountsBeyond64AreCountedAsOmitted) {
  // Written in an order unlike the listing's, so that the first 64 by name
  // are listed whatever order the directory gives.
  for (int i = 69; i >= 0; i--) {
    char name[32];
    snprintf(name, sizeof name, (i % 2) ? "Acct%02d.json" : "acct%02d.json", (i * 37) % 70);
    account(name, "{\"token\":\"t\"}");
  }
  Status st = zeroed();
  scan_accounts(&st, 0);
  ASSERT_EQ(st.account_count, MAX_ACCOUNTS);
  EXPECT_EQ(st.accounts_omitted, 6);
  for (int i = 0; i < MAX_ACCOUNTS; i++) {
    char want[8];
    snprintf(want, sizeof want, "%02d", i);
    // name + 4 skips the four-letter prefix, whichever case it has.
    EXPECT_STREQ(st.accounts[i].name + 4, want) << i;
    EXPECT_EQ(st.accounts[i].logged_in, 1) << st.accounts[i].name;
  }
  // accounts_omitted follows the array's closing bracket; with a count of 0 the key is absent, as
  // in SampleFragment.
  EXPECT_NE(fragment(st).find("],\"accounts_omitted\":6"), std::string::npos) << fragment(st);
}

TEST_F(StatusHome, AccountsFromTheOverride) {
  home.write("elsewhere/x.json", "{\"token\":\"t\"}");
  Status st = zeroed();
  st.account_count = 3;
  // There is no accounts directory under the scratch home, so the stale count of 3 drops to 0.
  // Then the override finds x.json, with or without a trailing slash.
  scan_accounts(&st, 0);
  EXPECT_EQ(st.account_count, 0) << "no accounts directory";
  env.set("COPILOT_ACCOUNTS_DIR", home / "elsewhere");
  scan_accounts(&st, 0);
  ASSERT_EQ(st.account_count, 1);
  EXPECT_STREQ(st.accounts[0].name, "x");
  env.set("COPILOT_ACCOUNTS_DIR", home / "elsewhere/");
  scan_accounts(&st, 0);
  EXPECT_EQ(st.account_count, 1);
}

// ---- Collection -------------------------------------------------------------

TEST_F(StatusHome, NothingOnDiskAndNoLoginCli) {
  // An unnamed request reports an empty account while logged out, yet its marker path ends in
  // copilot-default.json. A named one reports its name and reads accounts/<name>.json as its
  // credentials.
  const std::string h = home.path();
  struct Row {
    const char *name;
    std::string account, creds, pending;
  } rows[] = {
      {"", "", h + "/.copilot/.credentials.json", h + "/.claude/.login-pending/copilot-default.json"},
      {"work", "work", h + "/.copilot/accounts/work.json", h + "/.claude/.login-pending/copilot-work.json"},
  };
  for (const Row &r : rows) {
    Status st = collect(r.name);
    EXPECT_EQ(fragment(st), "\"logged_in\":false,\"user\":\"\",\"has_refresh\":false,\"account\":\"" + r.account +
                                "\",\"pending\":false,\"expires_in_sec\":0,\"expired\":false,\"cache_present\":false,"
                                "\"cli_present\":false,\"credentials_path\":\"" +
                                r.creds +
                                "\",\"scope\":\"\",\"profile\":\"\",\"profile_exists\":false,"
                                "\"named_accounts\":false,\"accounts\":[]");
    EXPECT_EQ(std::string(st.pending_path), r.pending);
    EXPECT_EQ(std::string(st.profile_path), h + "/.claude/drevalin-env/copilot.txt");
    EXPECT_EQ(st.expires_at, 0);
    // All account names must be empty, the 0x5a fill cleared down to the last slot.
    for (int i = 0; i < MAX_ACCOUNTS; i++) EXPECT_EQ(st.accounts[i].name[0], 0);
  }
}

TEST_F(StatusHome, EverySourceOnDisk) {
  // The cache value is written in milliseconds plus 999. Collection divides by 1000 and drops the
  // remainder, so expires_at equals expiry exactly. expires_in_sec is then checked between two
  // clock readings taken around collect.
  int64_t expiry = (int64_t)time(nullptr) + 3600;
  creds(TOKEN_CREDS);
  // Only lastLoggedInUser's login is used, so "carol" wins and the top-level "top" is ignored.
  config("{\"lastLoggedInUser\":{\"host\":\"h\",\"login\":\"carol\"},\"login\":\"top\"}");
  cache("{\"token\":\"x\",\"expires_at\":" + std::to_string(expiry * 1000 + 999) + "}");
  // The last MODEL line wins, so "first" is replaced by "gpt-x".
  profile("# models\nMODEL=first\nOTHER=1\nMODEL=gpt-x\n");
  marker("default");
  account("w.json", "{\"token\":\"t\"}");
  account("s.json", "{}");
  int64_t before = (int64_t)time(nullptr);
  Status st = collect();
  int64_t after = (int64_t)time(nullptr);
  EXPECT_EQ(st.logged_in, 1);
  EXPECT_STREQ(st.account, "default");
  EXPECT_STREQ(st.user, "carol");  // the config file's login replaces the credential's
  EXPECT_STREQ(st.scope, "repo");
  EXPECT_EQ(st.cache_present, 1);
  EXPECT_EQ(st.expires_at, expiry);  // milliseconds, remainder dropped
  EXPECT_GE(st.expires_in_sec, expiry - after);
  EXPECT_LE(st.expires_in_sec, expiry - before);
  EXPECT_EQ(st.expired, 0);
  EXPECT_EQ(st.cli_present, 0);
  EXPECT_EQ(st.pending, 1);
  EXPECT_EQ(st.profile_exists, 1);
  EXPECT_STREQ(st.profile_model, "gpt-x");
  ASSERT_EQ(st.account_count, 2);
  EXPECT_STREQ(st.accounts[0].name, "s");
  EXPECT_EQ(st.accounts[0].logged_in, 0);
  EXPECT_EQ(st.accounts[0].expires_in_sec, 0);
  EXPECT_STREQ(st.accounts[1].name, "w");
  EXPECT_EQ(st.accounts[1].logged_in, 1);
  // Collection reads the clock once, so the logged-in account's seconds equal the record's own.
  EXPECT_EQ(st.accounts[1].expires_in_sec, st.expires_in_sec) << "one clock reading for all";
  EXPECT_EQ(st.accounts[2].name[0], 0);
}

TEST_F(StatusHome, CredentialOverrideMovesTheCopilotFiles) {
  env.set("COPILOT_CREDS_PATH", home / "keys/gh.json");
  home.write("keys/gh.json", "{\"token\":\"t\"}");
  // The cache is read beside the overriding credentials. The home copy says 2, but 1 is taken, and
  // as second 1 of the epoch it is long past, hence expired.
  home.write("keys/.copilot-token-cache.json", "{\"expires_at\":1}");
  cache("{\"expires_at\":2}");  // the home one is no longer looked at
  Status st = collect();
  EXPECT_EQ(std::string(st.credentials_path), home / "keys/gh.json");
  EXPECT_EQ(st.logged_in, 1);
  EXPECT_EQ(st.expires_at, 1);
  EXPECT_EQ(st.expired, 1);
}

TEST_F(StatusHome, TokenCacheExpiry) {
  int64_t now = (int64_t)time(nullptr);
  struct Row {
    std::string text;
    int64_t expires_at;
  } rows[] = {
      {"{\"expires_at\":1700000000000}", 1700000000},
      {"{\"expires_at\":1700000000999}", 1700000000},
      {"{\"expires_at\":100000000000}", 100000000000},  // the limit itself is seconds
      {"{\"expires_at\":100000000001}", 100000000},
      {"{\"expires_at\":\"1900000000\"}", 1900000000},
      {"{\"expires_at\":" + std::to_string(now) + "}", now},
      {"{\"expires_at\":0}", 0},
      {"{\"expires_at\":-5}", 0},
      {"{\"expires_at\":\"soon\"}", 0},
      {"{\"a\":{\"expires_at\":1900000000}}", 0},
      {"{}", 0},
      {"", 0},  // an empty file is still read
  };
  for (const Row &r : rows) {
    // The logged-out pass deletes the credential file, since the one written for the previous row
    // would otherwise still be there.
    for (int logged : {1, 0}) {
      if (logged)
        creds("{\"token\":\"t\"}");
      else
        unlink((home / ".copilot/.credentials.json").c_str());
      cache(r.text);
      int64_t before = (int64_t)time(nullptr);
      Status st = collect();
      int64_t after = (int64_t)time(nullptr);
      std::string at = r.text + (logged ? " logged in" : " logged out");
      // The cache counts as present even when empty. Its expiry is still read while logged out,
      // but the seconds and the expired flag are set only when logged in and the expiry is known.
      EXPECT_EQ(st.cache_present, 1) << at;
      EXPECT_EQ(st.logged_in, logged) << at;
      EXPECT_EQ(st.expires_at, r.expires_at) << at;
      if (logged && r.expires_at > 0) {
        EXPECT_GE(st.expires_in_sec, r.expires_at - after) << at;
        EXPECT_LE(st.expires_in_sec, r.expires_at - before) << at;
        EXPECT_EQ(st.expired, st.expires_in_sec <= 0 ? 1 : 0) << at;
      } else {
        EXPECT_EQ(st.expires_in_sec, 0) << at;
        EXPECT_EQ(st.expired, 0) << at;
      }
    }
  }
  // An expiry of now, or just passed, is expired.
  cache("{\"expires_at\":" + std::to_string((int64_t)time(nullptr)) + "}");
  creds("{\"token\":\"t\"}");
  // The cache holds the current second, so expires_in_sec is at most 0, which counts as expired.
  EXPECT_EQ(collect().expired, 1);
}

TEST_F(StatusHome, WhoseLoginWins) {
  struct Row {
    // Precedence: a non-empty CLI identity, then lastLoggedInUser's direct login, then the
    // credential's login. An empty value never wins. The rows also fix the scan's reach: a later
    // "login" after a string lastLoggedInUser is taken ("dan"), but one nested inside
    // lastLoggedInUser is not.
    const char *creds, *config, *cli;  // null: that source is absent
    const char *user;
  } rows[] = {
      {"{\"login\":\"bob\"}", nullptr, nullptr, "bob"},
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":{\"login\":\"carol\"}}", nullptr, "carol"},
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":{\"login\":\"\"}}", nullptr, "bob"},
      {"{\"login\":\"bob\"}", "{\"login\":\"top\"}", nullptr, "bob"},  // no lastLoggedInUser key
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":\"x\",\"other\":{\"login\":\"dan\"}}", nullptr, "dan"},
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":\"x\"}", nullptr, "bob"},
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":{\"a\":{\"login\":\"deep\"}}}", nullptr, "bob"},
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":{\"login\":\"carol\"}}", "{\"identity\":\"ivy\"}", "ivy"},
      {"{\"login\":\"bob\"}", "{\"lastLoggedInUser\":{\"login\":\"carol\"}}", "{\"identity\":\"\"}", "carol"},
      {nullptr, nullptr, "{\"identity\":null}", ""},
  };
  for (const Row &r : rows) {
    // Each row resets the sources, and the login program points back at the missing path, so an
    // earlier row's files or script cannot leak in.
    unlink((home / ".copilot/.credentials.json").c_str());
    unlink((home / ".copilot/config.json").c_str());
    env.set("COPILOT_LOGIN_BIN", home / "no-login-cli");
    if (r.creds) creds(r.creds);
    if (r.config) config(r.config);
    if (r.cli) login_cli(r.cli);
    Status st = collect();
    EXPECT_STREQ(st.user, r.user) << (r.config ? r.config : "") << " " << (r.cli ? r.cli : "");
  }
}

TEST_F(StatusHome, LoginCliStatus) {
  struct Row {
    const char *name;
    const char *reply;
    int exit_code;
    bool token, marker;
    int cli_present, logged_in, pending;
    const char *account;
  } rows[] = {
      {"", "{\"logged_in\":false}", 0, true, false, 1, 1, 0, "default"},  // never undoes a token
      {"", "{\"logged_in\":true}", 0, false, false, 1, 1, 0, "default"},
      {"", "{\"logged_in\":\"yes\"}", 0, false, false, 1, 0, 0, ""},
      {"", "{\"pending\":false}", 0, false, true, 1, 0, 1, ""},           // the marker still counts
      {"", "{\"pending\":true}", 0, false, false, 1, 0, 1, ""},
      {"work", "{\"account\":\"acme\"}", 0, false, false, 1, 0, 0, "acme"},
      {"work", "{\"account\":\"\"}", 0, false, false, 1, 0, 0, "work"},
      {"", "{\"account\":\"acme\"}", 0, false, false, 1, 0, 0, "acme"},
      {"", "log line\n{\"logged_in\":true,\"pending\":true}\n  {\"pending\":false}\n", 0, false, false, 1, 1, 1,
       "default"},
      {"", "{\"logged_in\":true}\n", 5, false, false, 1, 1, 0, "default"},  // a non-zero exit still ran
      {"", "plain text only\n", 0, false, false, 1, 0, 0, ""},
      {"", "{\"logged_in\":true}\n", 127, false, false, 0, 0, 0, ""},       // 127: not on this node
  };
  // Files persist across rows within one fixture, so every token file and marker is removed before
  // the row writes its own.
  for (const Row &r : rows) {
    unlink((home / ".copilot/.credentials.json").c_str());
    unlink((home / ".copilot/accounts/work.json").c_str());
    unlink((home / ".claude/.login-pending/copilot-default.json").c_str());
    unlink((home / ".claude/.login-pending/copilot-work.json").c_str());
    if (r.token) {
      if (r.name[0])
        account(std::string(r.name) + ".json", "{\"token\":\"t\"}");
      else
        creds("{\"token\":\"t\"}");
    }
    if (r.marker) marker(r.name[0] ? r.name : "default");
    login_cli(r.reply, r.exit_code);
    Status st = collect(r.name);
    std::string at = std::string(r.name) + " " + r.reply;
    EXPECT_EQ(st.cli_present, r.cli_present) << at;
    EXPECT_EQ(st.logged_in, r.logged_in) << at;
    EXPECT_EQ(st.pending, r.pending) << at;
    EXPECT_STREQ(st.account, r.account) << at;
    // The program is always asked for status, with --name only when a name was requested.
    EXPECT_EQ(cli_args_seen(), r.name[0] ? "--status --name " + std::string(r.name) : "--status") << at;
  }
}

TEST_F(StatusHome, NamedAccountCredentials) {
  account("work.json", "{\"token\":\"t\",\"scope\":\"ws\",\"login\":\"wanda\"}");
  creds("{\"token\":\"t\",\"scope\":\"ds\",\"login\":\"dora\"}");
  // The config file's last user is the default account's, never a named one's.
  config("{\"lastLoggedInUser\":{\"login\":\"alice\"}}");
  EXPECT_STREQ(collect().user, "alice");
  Status st = collect("work");
  EXPECT_EQ(st.logged_in, 1);
  EXPECT_STREQ(st.account, "work");
  EXPECT_STREQ(st.user, "wanda");
  EXPECT_STREQ(st.scope, "ws");
  st = collect("other");
  EXPECT_EQ(st.logged_in, 0);
  EXPECT_STREQ(st.account, "other");
  EXPECT_STREQ(st.user, "");
}

TEST_F(StatusHome, AccountNamedDefaultSharesTheDefaultMarker) {
  marker("default");
  // Asking for "default" by name reads the same marker path as the unnamed request, so both see
  // pending; "work" does not.
  Status named = collect("default");
  Status dflt = collect("");
  EXPECT_EQ(named.pending, 1);
  EXPECT_EQ(dflt.pending, 1);
  EXPECT_STREQ(named.pending_path, dflt.pending_path);
  EXPECT_EQ(collect("work").pending, 0);
}

TEST_F(StatusHome, PendingAndProfileOverrides) {
  env.set("COPILOT_PENDING_DIR", home / "pend");
  env.set("COPILOT_ENV_DIR", home / "envd");
  // An empty marker still counts as pending; only its existence is checked.
  home.write("pend/copilot-work.json", "");
  home.write("envd/copilot.txt", "MODEL=over\n");
  Status st = collect("work");
  EXPECT_EQ(std::string(st.pending_path), home / "pend/copilot-work.json");
  EXPECT_EQ(st.pending, 1);
  EXPECT_EQ(std::string(st.profile_path), home / "envd/copilot.txt");
  EXPECT_STREQ(st.profile_model, "over");
}

TEST_F(StatusHome, ProfileModel) {
  // 6 + 594 = 600 bytes, longer than the line limit, so that line is skipped and the earlier "a"
  // stands.
  const std::string line600 = "MODEL=" + std::string(594, 'm');
  // 6 + 505 = 511 bytes with no newline: read whole, then the value is cut to 95 bytes.
  const std::string line511 = "MODEL=" + std::string(505, 'k');
  struct Row {
    std::string text;
    std::string model;
  } rows[] = {
      {"MODEL=a\nMODEL=b\n", "b"},               // the last line wins
      {"MODEL=a\nMODEL=", ""},                   // even with an empty value
      {"MODEL=a\n MODEL=b\nmodel=c\n", "a"},     // first column, case-sensitive
      {"MODEL=x\r\n", "x"},
      {"MODEL=  \"q\" \t\r\n", "  \"q\""},       // only trailing blanks are cut
      {"MODEL=a=b", "a=b"},
      {"MODEL=a\n" + line600 + "\n", "a"},       // over-long lines are skipped
      {line511, std::string(95, 'k')},           // 511 bytes are read, the value cut to 95
      {"\n\nMODEL=z\n\n", "z"},
      {"", ""},
      {std::string("MODEL=a\0MODEL=b", 15), "a"},
  };
  for (const Row &r : rows) {
    profile(r.text);
    Status st = collect();
    EXPECT_EQ(st.profile_exists, 1) << r.text;
    EXPECT_EQ(std::string(st.profile_model), r.model) << r.text;
  }
  unlink((home / ".claude/drevalin-env/copilot.txt").c_str());
  // A directory at the profile path counts as no profile: profile_exists 0 and an empty model.
  home.mkdir(".claude/drevalin-env/copilot.txt");
  Status st = collect();
  EXPECT_EQ(st.profile_exists, 0);
  EXPECT_STREQ(st.profile_model, "");
}
