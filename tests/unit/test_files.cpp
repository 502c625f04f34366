// State file locations from HOME and the overrides, and whole-file reading.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "platform/platform.h"
#include "scratch.h"

namespace {

const char *const LOCATION_VARS[] = {"HOME",          "COPILOT_CREDS_PATH", "COPILOT_ACCOUNTS_DIR",
                                     "COPILOT_ENV_DIR", "COPILOT_PENDING_DIR", "USERPROFILE",
                                     "HOMEDRIVE",     "HOMEPATH"};

struct Paths {
  std::string copilot, creds, accounts, work, env, pending;
};

// A builder's text: its path, or "" when it gave 0 (and then "" it must be).
std::string built(int whole, const char *buf) {
  EXPECT_EQ(whole, buf[0] != '\0') << "a builder's result and its text disagree: " << buf;
  return buf;
}

// `path` without its last piece `leaf`, which it must end in.
std::string folder_of(const std::string &path, const std::string &leaf) {
  bool ends = path.size() >= leaf.size() && path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0;
  EXPECT_TRUE(ends) << path << " does not end in " << leaf;
  return ends ? path.substr(0, path.size() - leaf.size()) : path;
}

Paths paths_now() {
  char buf[PATH_SIZE];
  Paths p;
  p.copilot = built(copilot_dir(buf), buf);
  p.creds = built(creds_path(buf), buf);
  p.accounts = built(accounts_dir(buf), buf);
  p.work = built(named_creds_path("work", buf), buf);
  // The environment directory, as the profile file in it shows it.
  std::string profile = built(profile_path(buf), buf);
  p.env = profile.empty() ? profile : folder_of(profile, "/copilot.txt");
  p.pending = built(pending_dir(buf), buf);
  return p;
}

// Every builder of a state file, by what it names.
struct Built {
  std::string creds, config, cache, accounts, work, profile, marker, work_marker;
};

Built built_now() {
  char buf[PATH_SIZE];
  Built b;
  auto take = [&](int whole) { return built(whole, buf); };
  b.creds = take(creds_path(buf));
  b.config = take(config_path(buf));
  b.cache = take(token_cache_path(buf));
  b.accounts = take(accounts_dir(buf));
  b.work = take(named_creds_path("work", buf));
  b.profile = take(profile_path(buf));
  b.marker = take(pending_marker_path("", buf));
  b.work_marker = take(pending_marker_path("work", buf));
  return b;
}

class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : LOCATION_VARS) env.unset(v);
  }
  EnvGuard env;
};

}  // namespace

TEST_F(Locations, FromHomeAndOverrides) {
  struct Row {
    const char *home, *creds, *accounts, *envdir, *pending;
    Paths expect;
  } rows[] = {
      {"/home/ann", nullptr, nullptr, nullptr, nullptr,
       {"/home/ann/.copilot/", "/home/ann/.copilot/.credentials.json", "/home/ann/.copilot/accounts",
        "/home/ann/.copilot/accounts/work.json", "/home/ann/.claude/drevalin-env", "/home/ann/.claude/.login-pending"}},
      // The credential file moves the Copilot directory with it, not the .claude ones.
      {"/home/ann", "/keys/gh.json", nullptr, nullptr, nullptr,
       {"/keys/", "/keys/gh.json", "/keys/accounts", "/keys/accounts/work.json", "/home/ann/.claude/drevalin-env",
        "/home/ann/.claude/.login-pending"}},
      // A bare file name: relative credential file, Copilot directory under the home.
      {"/home/ann", "gh.json", nullptr, nullptr, nullptr,
       {"/home/ann/.copilot/", "gh.json", "/home/ann/.copilot/accounts", "/home/ann/.copilot/accounts/work.json",
        "/home/ann/.claude/drevalin-env", "/home/ann/.claude/.login-pending"}},
      // On POSIX a backslash is an ordinary byte of a file name.
      {"/home/ann", "C:\\keys\\gh.json", nullptr, nullptr, nullptr,
       {"/home/ann/.copilot/", "C:\\keys\\gh.json", "/home/ann/.copilot/accounts",
        "/home/ann/.copilot/accounts/work.json", "/home/ann/.claude/drevalin-env", "/home/ann/.claude/.login-pending"}},
      // Empty overrides count as unset.
      {"/home/ann", "", "", "", "",
       {"/home/ann/.copilot/", "/home/ann/.copilot/.credentials.json", "/home/ann/.copilot/accounts",
        "/home/ann/.copilot/accounts/work.json", "/home/ann/.claude/drevalin-env", "/home/ann/.claude/.login-pending"}},
      // Overrides are taken whole; a trailing separator gives two in a row.
      {"/home/ann", "/k/c.json", "/accts/", "/e", "/p/",
       {"/k/", "/k/c.json", "/accts/", "/accts//work.json", "/e", "/p/"}},
      // No home at all: nothing derived from one, never a path relative to
      // the working directory; the overrides still count.
      {nullptr, nullptr, nullptr, nullptr, nullptr, {"", "", "", "", "", ""}},
      {"", nullptr, nullptr, nullptr, nullptr, {"", "", "", "", "", ""}},
      {nullptr, "gh.json", nullptr, nullptr, nullptr, {"", "gh.json", "", "", "", ""}},
      {nullptr, "/k/c.json", nullptr, "/e", "/p",
       {"/k/", "/k/c.json", "/k/accounts", "/k/accounts/work.json", "/e", "/p"}},
      {nullptr, nullptr, "/a", nullptr, nullptr, {"", "", "/a", "/a/work.json", "", ""}},
  };
  for (const Row &r : rows) {
    env.put("HOME", r.home);
    env.put("COPILOT_CREDS_PATH", r.creds);
    env.put("COPILOT_ACCOUNTS_DIR", r.accounts);
    env.put("COPILOT_ENV_DIR", r.envdir);
    env.put("COPILOT_PENDING_DIR", r.pending);
    Paths p = paths_now();
    std::string at = std::string("HOME=") + (r.home ? r.home : "(unset)") + " CREDS=" + (r.creds ? r.creds : "(unset)");
    EXPECT_EQ(p.copilot, r.expect.copilot) << at;
    EXPECT_EQ(p.creds, r.expect.creds) << at;
    EXPECT_EQ(p.accounts, r.expect.accounts) << at;
    EXPECT_EQ(p.work, r.expect.work) << at;
    EXPECT_EQ(p.env, r.expect.env) << at;
    EXPECT_EQ(p.pending, r.expect.pending) << at;
  }
}

TEST_F(Locations, HomeDirIsHomeWithinItsLimit) {
  EXPECT_EQ(home_dir(), nullptr);
  // The Windows variables are never read here.
  env.set("USERPROFILE", "/win/ann");
  env.set("HOMEDRIVE", "C:");
  env.set("HOMEPATH", "/Users/ann");
  EXPECT_EQ(home_dir(), nullptr);
  env.set("HOME", "");
  EXPECT_EQ(home_dir(), nullptr);
  std::string h511 = std::string("/").append(510, 'h');
  env.set("HOME", h511);
  ASSERT_NE(home_dir(), nullptr);
  EXPECT_EQ(std::string(home_dir()), h511);
  env.set("HOME", h511 + "x");  // 512 bytes: no home rather than a cut one
  EXPECT_EQ(home_dir(), nullptr);
  char buf[PATH_SIZE];
  EXPECT_EQ(copilot_dir(buf), 0);
  EXPECT_STREQ(buf, "") << "no home: nothing is looked for, least of all in the working directory";
  // Read afresh at every call.
  env.set("HOME", "/h2");
  EXPECT_STREQ(home_dir(), "/h2");
}

TEST_F(Locations, StateFilesFromHome) {
  env.set("HOME", "/home/ann");
  Built b = built_now();
  EXPECT_EQ(b.creds, "/home/ann/.copilot/.credentials.json");
  EXPECT_EQ(b.config, "/home/ann/.copilot/config.json");
  EXPECT_EQ(b.cache, "/home/ann/.copilot/.copilot-token-cache.json");
  EXPECT_EQ(b.accounts, "/home/ann/.copilot/accounts");
  EXPECT_EQ(b.work, "/home/ann/.copilot/accounts/work.json");
  EXPECT_EQ(b.profile, "/home/ann/.claude/drevalin-env/copilot.txt");
  EXPECT_EQ(b.marker, "/home/ann/.claude/.login-pending/copilot-default.json");
  EXPECT_EQ(b.work_marker, "/home/ann/.claude/.login-pending/copilot-work.json");
}

TEST_F(Locations, DirOf) {
  const std::string long_dir = std::string("/d/").append(1100, 'x').append("/y");
  const std::string long_name = std::string("/d/").append(1100, 'x');
  const std::string dir1023 = std::string("/").append(1021, 'x').append("/");
  struct Row {
    std::string path, dir;
    int whole;
  } rows[] = {
      {"/a/b/c.json", "/a/b/", 1}, {"c.json", "", 1},       {"/", "/", 1},         {"a/", "a/", 1},
      {"a\\b\\c", "", 1},          {"/x\\y/z", "/x\\y/", 1}, {"/x/y\\z", "/x/", 1}, {"", "", 1},
      // The separator is sought in the whole path, never in a cut copy.
      {long_dir, "", 0},
      {long_name, "/d/", 1},
      {dir1023 + "f", dir1023, 1},
      {"/" + dir1023 + "f", "", 0},
  };
  for (const Row &r : rows) {
    char out[PATH_SIZE];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(dir_of(r.path.c_str(), out), r.whole) << r.path.size();
    EXPECT_EQ(std::string(out), r.dir) << r.path.size();
  }
  char out[PATH_SIZE] = "junk";
  EXPECT_EQ(dir_of(nullptr, out), 1);
  EXPECT_STREQ(out, "");
}

// A path that does not fit is no path at all: every builder gives "" and 0,
// and so does every path built under a directory that did not fit. A path
// of exactly PATH_SIZE - 1 bytes is whole.
TEST_F(Locations, PathsAreWholeOrAbsent) {
  const std::string fits = std::string("/").append(1022, 'c');  // 1023 bytes
  char buf[PATH_SIZE];
  env.set("HOME", "/home/ann");

  env.set("COPILOT_CREDS_PATH", fits);
  EXPECT_EQ(creds_path(buf), 1);
  EXPECT_EQ(std::string(buf), fits);
  env.set("COPILOT_CREDS_PATH", fits + "x");
  Built b = built_now();
  EXPECT_EQ(b.creds, "");
  // Its directory "/" still fits, and holds the Copilot files.
  EXPECT_EQ(b.config, "/config.json");
  EXPECT_EQ(b.accounts, "/accounts");

  // A credential path whose directory does not fit: none of the Copilot
  // directory's files is read from some other directory.
  env.set("COPILOT_CREDS_PATH", std::string("/").append(1100, 'd').append("/gh.json"));
  b = built_now();
  EXPECT_EQ(copilot_dir(buf), 0);
  EXPECT_STREQ(buf, "");
  for (const std::string &p : {b.creds, b.config, b.cache, b.accounts, b.work}) EXPECT_EQ(p, "");
  EXPECT_EQ(b.profile, "/home/ann/.claude/drevalin-env/copilot.txt");
  env.unset("COPILOT_CREDS_PATH");

  // Leaf names count: "config.json" fits one byte further than the longer
  // ".credentials.json" and ".copilot-token-cache.json".
  std::string creds_dir = std::string("/").append(1023 - 1 - 1 - strlen("config.json"), 'k').append("/");
  env.set("COPILOT_CREDS_PATH", creds_dir + "c");
  b = built_now();
  EXPECT_EQ(b.config, creds_dir + "config.json");
  EXPECT_EQ(b.cache, "");
  EXPECT_EQ(b.accounts, creds_dir + "accounts");
  env.unset("COPILOT_CREDS_PATH");

  // accounts directory + "/" + name + ".json": 1013 + 1 + 4 + 5 = 1023 fits.
  env.set("COPILOT_ACCOUNTS_DIR", std::string(1013, 'a'));
  EXPECT_EQ(named_creds_path("work", buf), 1);
  EXPECT_EQ(strlen(buf), PATH_SIZE - 1);
  EXPECT_EQ(named_creds_path("works", buf), 0);
  EXPECT_STREQ(buf, "");
  env.set("COPILOT_ACCOUNTS_DIR", std::string(1014, 'a'));
  EXPECT_EQ(named_creds_path("work", buf), 0);
  EXPECT_STREQ(buf, "");
  env.set("COPILOT_ACCOUNTS_DIR", std::string(1024, 'a'));
  EXPECT_EQ(accounts_dir(buf), 0);
  EXPECT_EQ(named_creds_path("w", buf), 0);

  // env dir + "/copilot.txt" (12 bytes); pending dir + "/copilot-" + name + ".json".
  env.set("COPILOT_ENV_DIR", std::string(1011, 'e'));
  EXPECT_EQ(profile_path(buf), 1);
  env.set("COPILOT_ENV_DIR", std::string(1012, 'e'));
  EXPECT_EQ(profile_path(buf), 0);
  EXPECT_STREQ(buf, "");
  env.set("COPILOT_PENDING_DIR", std::string(1023 - 9 - 7 - 5, 'p'));
  EXPECT_EQ(pending_marker_path("default", buf), 1);
  EXPECT_EQ(pending_marker_path("", buf), 1);
  EXPECT_EQ(strlen(buf), PATH_SIZE - 1);
  EXPECT_EQ(pending_marker_path("work", buf), 1);
  EXPECT_EQ(pending_marker_path("defaults", buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST(ReadFile, Rows) {
  ScratchDir d;
  std::string eight_mib(READ_FILE_MAX, 'm');
  eight_mib.back() = 'E';
  struct Row {
    std::string path;
    bool ok;
    std::string content;
  } rows[] = {
      {d.write("empty", ""), true, ""},
      {d.write("small.json", "{\"a\":1}\n"), true, "{\"a\":1}\n"},
      {d.write("binary", std::string("a\0b\r\n", 5)), true, std::string("a\0b\r\n", 5)},
      {d.write("exact", eight_mib), true, eight_mib},
      {d.write("over", eight_mib + "!"), false, ""},
      {d.write("ro", "read only", 0444), true, "read only"},
      {d.mkdir("dir.json"), false, ""},
      {d / "missing.json", false, ""},
      {"", false, ""},
      {"/dev/null", false, ""},  // a device is no regular file
  };
  for (const Row &r : rows) {
    char *text = read_file(r.path.c_str());
    if (!r.ok) {
      EXPECT_EQ(text, nullptr) << r.path;
      release_file(text);
      continue;
    }
    ASSERT_NE(text, nullptr) << r.path;
    EXPECT_EQ(std::string(text, r.content.size()), r.content) << r.path;
    EXPECT_EQ(text[r.content.size()], '\0') << r.path;
    release_file(text);
  }
  EXPECT_EQ(read_file(nullptr), nullptr);
}

// A text given back lends its memory to the next file that fits, and never
// to one read while the text is still out.
TEST(ReadFile, ReusesTheBlockGivenBack) {
  ScratchDir d;
  std::string big = d.write("big.json", std::string(30000, 'a'));
  std::string small = d.write("small.json", "{\"b\":2}");
  std::string bigger = d.write("bigger.json", std::string(50000, 'c'));
  char *first = read_file(big.c_str());
  char *second = read_file(small.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second + 8 <= first || second >= first + 30001) << "two texts out share memory";
  release_file(second);
  release_file(first);
  char *third = read_file(small.c_str());
  EXPECT_EQ(third, first) << "the larger block is the one kept";
  EXPECT_STREQ(third, "{\"b\":2}");
  release_file(third);
  char *fourth = read_file(bigger.c_str());
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(std::string(fourth), std::string(50000, 'c'));
  release_file(fourth);
  release_file(nullptr);
}

// Large files, several out at once: each whole with a NUL after it, also
// when it fills its last page exactly.
TEST(ReadFile, LargeFilesWholeWithTheirNul) {
  ScratchDir d;
  std::vector<std::string> contents;
  std::vector<char *> texts;
  for (size_t size : {(size_t)65536, (size_t)65537, (size_t)200000, (size_t)8 << 20, (size_t)65536,
                      (size_t)70000, (size_t)80000}) {
    std::string content(size, 'x');
    content[0] = '{';
    content[size - 1] = '}';
    char name[32];
    snprintf(name, sizeof name, "f%zu.json", texts.size());
    std::string path = d.write(name, content);
    char *text = read_file(path.c_str());
    ASSERT_NE(text, nullptr) << size;
    EXPECT_EQ(memcmp(text, content.data(), size), 0) << size;
    EXPECT_EQ(text[size], '\0') << size;
    contents.push_back(content);
    texts.push_back(text);
  }
  for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(strlen(texts[i]), contents[i].size()) << i;
  for (char *t : texts) release_file(t);
}

TEST(ReadFile, FollowsLinksToFiles) {
  ScratchDir d;
  std::string target = d.write("real.json", "linked");
  ASSERT_EQ(symlink(target.c_str(), (d / "link.json").c_str()), 0);
  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling.json").c_str()), 0);
  char *text = read_file((d / "link.json").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "linked");
  release_file(text);
  EXPECT_EQ(read_file((d / "dangling.json").c_str()), nullptr);
}

TEST(ReadFile, FifoIsRefusedWithoutBlocking) {
  ScratchDir d;
  std::string fifo = d / "pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // No writer ever opens the FIFO: a blocking open or read would hang here,
  // and the alarm then ends the test as a failure.
  alarm(10);
  char *text = read_file(fifo.c_str());
  alarm(0);
  EXPECT_EQ(text, nullptr);
  release_file(text);
}

TEST(FileExists, Rows) {
  ScratchDir d;
  std::string fifo = d / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string file = d.write("f.json", "x");
  ASSERT_EQ(symlink(file.c_str(), (d / "to-file").c_str()), 0);
  ASSERT_EQ(symlink(d.path().c_str(), (d / "to-dir").c_str()), 0);
  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  struct Row {
    std::string path;
    int expect;
  } rows[] = {
      {file, 1},
      {d.write("ro", "x", 0444), 1},
      {d.write(".hidden", "x"), 1},
      {d.write("empty", ""), 1},
      {fifo, 1},  // exists and is not a directory
      {d / "to-file", 1},
      {d.path(), 0},
      {d.mkdir("sub.json"), 0},
      {d / "to-dir", 0},
      {d / "dangling", 0},
      {d / "missing", 0},
      {d / "f.json/below", 0},
      {"", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(file_exists(r.path.c_str()), r.expect) << r.path;
  EXPECT_EQ(file_exists(nullptr), 0);
}

// ---- Account names ------------------------------------------------------------

TEST(NameIsValid, Rows) {
  const std::string n64 = std::string("a").append(62, '-').append("z");
  const std::string n65 = std::string(n64).append("z");
  struct Row {
    std::string name;
    int expect;
  } rows[] = {
      {"", 1},          {"work", 1},           {"a.b_c-d", 1},    {"Z9", 1},     {"end.", 1},
      {"a..b", 1},      {n64, 1},              {n65, 0},          {".hidden", 0}, {"-rf", 0},
      {".", 0},         {"-", 0},              {"_x", 1},         {"a b", 0},    {"a/b", 0},
      {"a%20b", 0},     {"a\"b", 0},           {"a$b", 0},        {"a\\b", 0},   {"caf\xc3\xa9", 0},
      {"a\tb", 0},      {"a+b", 0},            {"a:b", 0},
      // Names Windows keeps for devices, in any case, alone or before a ".":
      // refused on every platform, so an account works the same everywhere.
      {"CON", 0},       {"con", 0},            {"Prn", 0},        {"aux", 0},    {"NUL", 0},
      {"nul.work", 0},  {"Com1.x", 0},         {"COM0", 0},       {"com9", 0},   {"LPT1", 0},
      {"lpt9.a.b", 0},  {"con.", 0},           {"AUX.json", 0},
      // Ordinary names that only look like them.
      {"CONS", 1},      {"icon", 1},           {"con_x", 1},      {"con-1", 1},  {"nul2", 1},
      {"COM", 1},       {"COM10", 1},          {"LPT", 1},        {"lpt1x", 1},  {"com1_", 1},
      {"aCOM1", 1},     {"x.con", 1},          {"a.nul.b", 1},    {"CONIN", 1},
  };
  for (const Row &r : rows) EXPECT_EQ(name_is_valid(r.name.c_str()), r.expect) << r.name;
}

TEST(AccountOfFile, OnlyValidNamesWithTheSuffix) {
  struct Row {
    std::string file, name;
  } rows[] = {
      {"work.json", "work"},       {"a.b.json", "a.b"},    {std::string(64, 'w') + ".json", std::string(64, 'w')},
      {std::string(65, 'w') + ".json", ""},  {".json", ""},  {"json", ""},  {"-dash.json", ""},  {".hidden.json", ""},
      {"with space.json", ""},     {"new\nline.json", ""}, {"nul.json", ""},  {"work.json.bak", ""},
      {"work.jsonx", ""},
      // The file system's own case rule: one file on Windows, another on POSIX.
      {"Work2.JSON", PLAT_NAMES_IGNORE_CASE ? "Work2" : ""},
      {"w.Json", PLAT_NAMES_IGNORE_CASE ? "w" : ""},
  };
  for (const Row &r : rows) {
    char name[96];
    memset(name, 'Z', sizeof name);
    EXPECT_EQ(account_of_file(r.file.c_str(), name, sizeof name), !r.name.empty()) << r.file;
    EXPECT_EQ(std::string(name), r.name) << r.file;
  }
}

TEST(PasswordFile, ContentWithoutOneLineEndAndWhyNot) {
  ScratchDir dir;
  const std::string most(PASSWORD_FILE_MAX, 'p');
  struct Row {
    std::string content;
    PasswordFile result;
    std::string password;
  } rows[] = {
      {"s3cret", PASSWORD_USABLE, "s3cret"},
      {"s3cret\n", PASSWORD_USABLE, "s3cret"},
      {"s3cret\r\n", PASSWORD_USABLE, "s3cret"},
      {"s3cret\n\n", PASSWORD_USABLE, "s3cret\n"},  // one line end only
      {"s3cret\r", PASSWORD_USABLE, "s3cret\r"},
      {" s3cret \n", PASSWORD_USABLE, " s3cret "},  // nothing else is trimmed
      {" x", PASSWORD_USABLE, " x"},
      {"", PASSWORD_EMPTY, ""},
      {"\n", PASSWORD_EMPTY, ""},
      {"\r\n", PASSWORD_EMPTY, ""},
      {"\n\n", PASSWORD_BLANK, ""},  // blanks only: refused like an empty file
      {" \n", PASSWORD_BLANK, ""},
      {"\r", PASSWORD_BLANK, ""},
      {"\t\n", PASSWORD_BLANK, ""},
      {" \t\r\n \r\n", PASSWORD_BLANK, ""},
      {std::string("s3\0cret", 7), PASSWORD_HOLDS_NUL, ""},
      {std::string("\0", 1), PASSWORD_HOLDS_NUL, ""},
      {most, PASSWORD_USABLE, most},
      {most + "\n", PASSWORD_TOO_LARGE, ""},  // over 4 KiB as a file
      {std::string(5000, 'p'), PASSWORD_TOO_LARGE, ""},
  };
  for (const Row &r : rows) {
    std::string path = dir.write("pw", r.content);
    char out[PASSWORD_FILE_MAX + 1];
    EXPECT_EQ(password_from_file(path.c_str(), out), r.result) << r.content.size() << " bytes";
    EXPECT_EQ(std::string(out), r.password);
  }
  char out[PASSWORD_FILE_MAX + 1];
  EXPECT_EQ(password_from_file((dir / "missing").c_str(), out), PASSWORD_MISSING);
  EXPECT_EQ(password_from_file("", out), PASSWORD_MISSING);
  EXPECT_EQ(password_from_file(dir.path().c_str(), out), PASSWORD_FOLDER);
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(password_from_file(fifo.c_str(), out), PASSWORD_NOT_READABLE);  // at once, no writer needed
  std::string unreadable = dir.write("locked", "s3cret", 0000);
  if (geteuid() != 0) {  // root reads whatever the mode says
    EXPECT_EQ(password_from_file(unreadable.c_str(), out), PASSWORD_NOT_READABLE);
  }
}
