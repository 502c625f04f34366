// The Windows side of the platform layer, run under Wine: home variables,
// backslash paths, the file test and file reading, the executable search,
// the accounts listing, and running tools through cmd.exe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "files/files.h"
#include "platform/platform.h"
#include "status/status.h"
#include "tools/tools.h"

namespace {

// Sets a variable for both readers: GetEnvironmentVariableA reads the
// process block, getenv the C runtime's copy. Null removes it.
void set_env(const char *name, const char *value) {
  SetEnvironmentVariableA(name, value);
  std::string assign = std::string(name) + "=" + (value ? value : "");
  _putenv(assign.c_str());  // "NAME=" removes it from the runtime's copy
}

std::string get_env(const char *name) {
  char buf[32768];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return (n && n < sizeof buf) ? std::string(buf, n) : std::string();
}

// The folder this test program lies in, with its trailing backslash.
std::string program_dir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  return s.substr(0, s.rfind('\\') + 1);
}

void write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

void remove_tree(const std::string &dir) {
  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &d);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = d.cFileName;
      if (name == "." || name == "..") continue;
      std::string full = dir + "\\" + name;
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(full);
      } else {
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(h, &d));
    FindClose(h);
  }
  RemoveDirectoryA(dir.c_str());
}

// A fresh folder under the temporary directory, removed afterwards, with
// the home and override variables cleared so that Wine's own values do not
// leak into a case.
class WinTest : public ::testing::Test {
 protected:
  std::string tmp;

  void SetUp() override {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    tmp = std::string(base) + "vg-win-" + std::to_string(GetCurrentProcessId());
    remove_tree(tmp);
    ASSERT_TRUE(CreateDirectoryA(tmp.c_str(), nullptr)) << tmp;
    for (const char *v : kVars) saved_[v] = get_env(v), set_env(v, nullptr);
  }

  void TearDown() override {
    for (const char *v : kVars) set_env(v, saved_[v].empty() ? nullptr : saved_[v].c_str());
    remove_tree(tmp);
  }

 private:
  static constexpr const char *kVars[] = {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "COPILOT_CREDS_PATH",
                                          "COPILOT_ACCOUNTS_DIR", "COPILOT_ENV_DIR", "COPILOT_PENDING_DIR"};
  std::map<std::string, std::string> saved_;
};

std::string home_or_null() {
  const char *h = home_dir();
  return h ? std::string(h) : std::string("(null)");
}

// ---- Home directory ---------------------------------------------------------

TEST_F(WinTest, HomeDirFromProfileOrDriveAndPath) {
  const std::string p511(511, 'p'), p512(512, 'p'), p600(600, 'p');
  // "C:" and a path of 509 bytes make 511, the most a home holds.
  std::string path509(509, 'h'), path510(510, 'h');
  path509[0] = path510[0] = '\\';
  struct Case {
    const char *what;
    const char *profile, *drive, *path;
    std::string expect;
  } cases[] = {
      {"profile wins", "C:\\Users\\ann", "D:", "\\Users\\bob", "C:\\Users\\ann"},
      {"profile of 600 is ignored", p600.c_str(), "C:", "\\Users\\ann", "C:\\Users\\ann"},
      {"profile of 511 is taken", p511.c_str(), "C:", "\\Users\\ann", p511},
      {"profile of 512 is ignored", p512.c_str(), "C:", "\\Users\\ann", "C:\\Users\\ann"},
      {"empty profile", "", "C:", "\\Users\\ann", "C:\\Users\\ann"},
      {"drive and path", nullptr, "C:", "\\Users\\ann", "C:\\Users\\ann"},
      {"drive without path", nullptr, "C:", nullptr, "(null)"},
      {"drive with empty path", nullptr, "C:", "", "(null)"},
      {"path without drive", nullptr, nullptr, "\\Users\\ann", "(null)"},
      {"no home at all", nullptr, nullptr, nullptr, "(null)"},
      {"joined text of 511", nullptr, "C:", path509.c_str(), "C:" + path509},
      {"joined text too long to hold", nullptr, "C:", path510.c_str(), "(null)"},
      {"drive too long to hold", nullptr, p600.c_str(), "\\x", "(null)"},
  };
  for (const Case &c : cases) {
    set_env("USERPROFILE", c.profile);
    set_env("HOMEDRIVE", c.drive);
    set_env("HOMEPATH", c.path);
    EXPECT_EQ(home_or_null(), c.expect) << c.what;
  }
}

// The programs run with UTF-8 as their ANSI code page: a home outside ASCII
// comes back as its UTF-8 bytes, and the 511-byte limit counts bytes.
TEST_F(WinTest, HomeDirIsUtf8AndItsLimitCountsBytes) {
  EXPECT_EQ(GetACP(), 65001u);
  const std::string ann = "C:\\Users\\J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac";
  set_env("USERPROFILE", ann.c_str());
  EXPECT_EQ(home_or_null(), ann);

  std::string wide_chars;  // 170 characters, 510 bytes: fits
  for (int i = 0; i < 170; i++) wide_chars += "\xe6\x97\xa5";
  set_env("USERPROFILE", wide_chars.c_str());
  EXPECT_EQ(home_or_null(), wide_chars);
  wide_chars += "\xe6\x97\xa5";  // 171 characters, 513 bytes: too long
  set_env("USERPROFILE", wide_chars.c_str());
  set_env("HOMEDRIVE", "C:");
  set_env("HOMEPATH", "\\Users\\Zo\xc3\xab");
  EXPECT_EQ(home_or_null(), "C:\\Users\\Zo\xc3\xab");
}

TEST_F(WinTest, StateFileLocationsUseBackslashes) {
  char out[PATH_SIZE];
  set_env("USERPROFILE", "C:\\Users\\ann");
  creds_path(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.copilot\\.credentials.json");
  accounts_dir(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.copilot\\accounts");
  ASSERT_TRUE(named_creds_path("work", out));
  EXPECT_STREQ(out, "C:\\Users\\ann\\.copilot\\accounts\\work.json");
  pending_dir(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.claude\\.login-pending");
  env_dir(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.claude\\drevalin-env");

  set_env("COPILOT_CREDS_PATH", "D:\\keys\\gh.json");
  copilot_dir(out);
  EXPECT_STREQ(out, "D:\\keys\\");
  accounts_dir(out);
  EXPECT_STREQ(out, "D:\\keys\\accounts");
  pending_dir(out);  // does not move with the credential file
  EXPECT_STREQ(out, "C:\\Users\\ann\\.claude\\.login-pending");

  set_env("COPILOT_CREDS_PATH", "gh.json");
  copilot_dir(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.copilot\\");

  set_env("COPILOT_ACCOUNTS_DIR", "E:\\accts\\");
  ASSERT_TRUE(named_creds_path("work", out));
  EXPECT_STREQ(out, "E:\\accts\\\\work.json");

  set_env("COPILOT_CREDS_PATH", nullptr);
  set_env("USERPROFILE", nullptr);
  creds_path(out);
  EXPECT_STREQ(out, ".copilot\\.credentials.json");
  pending_dir(out);
  EXPECT_STREQ(out, ".claude\\.login-pending");
}

TEST(WinPaths, DirOfTakesTheLastBackslashElseTheLastSlash) {
  struct Case {
    const char *path, *expect;
  } cases[] = {
      {"C:\\keys\\gh.json", "C:\\keys\\"},
      {"D:/keys/gh.json", "D:/keys/"},
      {"gh.json", ""},
      {"C:gh.json", ""},  // a drive colon is no separator
      {"C:\\keys/sub/gh.json", "C:\\"},
      {"a/b\\c/d.json", "a/b\\"},
      {"\\\\server\\share\\x.json", "\\\\server\\share\\"},
  };
  char out[PATH_SIZE];
  for (const Case &c : cases) {
    dir_of(c.path, out);
    EXPECT_STREQ(out, c.expect) << c.path;
  }
  dir_of(nullptr, out);
  EXPECT_STREQ(out, "");
}

TEST(WinPaths, NameIsAPathWhenItHoldsBackslashSlashOrColon) {
  EXPECT_TRUE(plat_name_is_path("tools\\login"));
  EXPECT_TRUE(plat_name_is_path("tools/login"));
  EXPECT_TRUE(plat_name_is_path("C:login"));
  EXPECT_FALSE(plat_name_is_path("login.exe"));
  EXPECT_FALSE(plat_name_is_path(nullptr));
}

// ---- Files ------------------------------------------------------------------

TEST_F(WinTest, FileExistsByAttributes) {
  const std::string plain = tmp + "\\plain.json", ro = tmp + "\\ro.json", hidden = tmp + "\\hidden.json";
  write_file(plain, "{}");
  write_file(ro, "{}");
  write_file(hidden, "{}");
  SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesA(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  CreateDirectoryA((tmp + "\\dir.json").c_str(), nullptr);

  EXPECT_EQ(file_exists(plain.c_str()), 1);
  EXPECT_EQ(file_exists(ro.c_str()), 1);
  EXPECT_EQ(file_exists(hidden.c_str()), 1);
  std::string slashed = plain;
  for (char &c : slashed)
    if (c == '\\') c = '/';
  EXPECT_EQ(file_exists(slashed.c_str()), 1) << slashed;
  EXPECT_EQ(file_exists((tmp + "\\dir.json").c_str()), 0);
  EXPECT_EQ(file_exists((tmp + "\\missing.json").c_str()), 0);
  EXPECT_EQ(file_exists(nullptr), 0);
}

TEST_F(WinTest, ReadFileIsBinaryAndRefusesDevicesAndDirectories) {
  write_file(tmp + "\\crlf.json", std::string("{\"a\":1}\r\n\x1a tail", 14));
  char *text = read_file((tmp + "\\crlf.json").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), std::string("{\"a\":1}\r\n\x1a tail", 14));  // no CR LF or ^Z handling
  release_file(text);

  write_file(tmp + "\\empty.json", "");
  text = read_file((tmp + "\\empty.json").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  release_file(text);

  // Reading the console would wait for a person to type.
  for (std::string p : {tmp, tmp + "\\missing.json", std::string("NUL"), std::string("CON"), tmp + "\\CON",
                        std::string("CONIN$")})
    EXPECT_EQ(read_file(p.c_str()), nullptr) << p;
}

TEST_F(WinTest, ReadFileSizeCapAt8MiB) {
  const std::string exact = tmp + "\\exact.json", over = tmp + "\\over.json";
  write_file(exact, std::string(8388608, 'a'));
  write_file(over, std::string(8388609, 'a'));
  char *text = read_file(exact.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 8388608u);
  release_file(text);
  EXPECT_EQ(read_file(over.c_str()), nullptr);
}

// ---- Accounts listing -------------------------------------------------------

TEST_F(WinTest, ScanAccountsListsJsonFilesInAnyCase) {
  const std::string dir = tmp + "\\accounts";
  CreateDirectoryA(dir.c_str(), nullptr);
  write_file(dir + "\\a.json", "{\"github_token\":\"gho_x\"}");
  write_file(dir + "\\Work.JSON", "{\"login\":\"w\"}");
  write_file(dir + "\\.json", "{\"github_token\":\"gho_x\"}");
  write_file(dir + "\\notes.txt", "{}");
  write_file(dir + "\\b.json.bak", "{}");
  CreateDirectoryA((dir + "\\sub.json").c_str(), nullptr);
  set_env("COPILOT_ACCOUNTS_DIR", dir.c_str());

  static Status st;
  memset(&st, 0, sizeof st);
  scan_accounts(&st, 1000);
  std::map<std::string, int> got;
  for (int i = 0; i < st.account_count; i++) got[st.accounts[i].name] = st.accounts[i].logged_in;
  EXPECT_EQ(got, (std::map<std::string, int>{{"a", 1}, {"Work", 0}}));

  set_env("COPILOT_ACCOUNTS_DIR", (tmp + "\\none").c_str());
  scan_accounts(&st, 1000);
  EXPECT_EQ(st.account_count, 0);
}

// ---- Finding and running tools ----------------------------------------------

// Copies the stand-in tool to `dest` (a full path).
void place_tool(const std::string &dest) {
  ASSERT_TRUE(CopyFileA((program_dir() + "argecho.exe").c_str(), dest.c_str(), FALSE)) << dest;
}

// Runs `bin` with `args` split at blanks (the test arguments hold none of
// their own).
std::string capture_of(const char *bin, const char *args, int *result) {
  std::vector<std::string> words;
  for (const char *p = args; *p;) {
    const char *blank = strchr(p, ' ');
    size_t n = blank ? (size_t)(blank - p) : strlen(p);
    if (n) words.emplace_back(p, n);
    p += n + (blank ? 1 : 0);
  }
  ToolArgs a;
  a.count = 0;
  a.argv[a.count++] = bin;
  for (const std::string &w : words) a.argv[a.count++] = w.c_str();
  a.argv[a.count] = nullptr;
  Buf out{};
  *result = run_capture(&a, &out);
  std::string s = out.data ? std::string(out.data, out.len) : std::string();
  free(out.data);
  return s;
}

TEST_F(WinTest, BinAvailableByPathOrBySearch) {
  const std::string bin = tmp + "\\bin", tool = bin + "\\vg-onpath-tool.exe";
  CreateDirectoryA(bin.c_str(), nullptr);
  place_tool(tool);

  EXPECT_EQ(bin_available(tool.c_str()), 1);
  EXPECT_EQ(bin_available(bin.c_str()), 0);  // a directory
  EXPECT_EQ(bin_available((bin + "\\vg-onpath-tool").c_str()), 0);  // no extension added to a path
  EXPECT_EQ(bin_available("C:no-such-tool"), 0);
  EXPECT_EQ(bin_available(""), 0);

  const std::string saved_path = get_env("PATH");
  EXPECT_EQ(bin_available("vg-onpath-tool"), 0);
  set_env("PATH", (bin + ";" + saved_path).c_str());
  EXPECT_EQ(bin_available("vg-onpath-tool"), 1);  // found as name.exe
  EXPECT_EQ(bin_available("vg-onpath-tool.exe"), 1);
  EXPECT_EQ(bin_available("vg-no-such-tool"), 0);
  set_env("PATH", saved_path.c_str());
}

// cmd.exe strips the outer quotes of a line that begins with one and holds
// more than two: the quoted command and the quoted name must both arrive.
TEST_F(WinTest, QuotedCommandAndNameReachTheToolIntact) {
  const std::string spaced = tmp + "\\tool dir", tool = spaced + "\\login tool.exe";
  CreateDirectoryA(spaced.c_str(), nullptr);
  place_tool(tool);
  int r = 0;
  EXPECT_EQ(capture_of(tool.c_str(), "--start --force --name work", &r),
            "{\"argv\":[\"--start\",\"--force\",\"--name\",\"work\"]}");
  EXPECT_EQ(r, RUN_RAN);

  const std::string bin = tmp + "\\bin";
  CreateDirectoryA(bin.c_str(), nullptr);
  place_tool(bin + "\\vg-onpath-tool.exe");
  const std::string saved_path = get_env("PATH");
  set_env("PATH", (bin + ";" + saved_path).c_str());
  EXPECT_EQ(capture_of("vg-onpath-tool", "--poll --name a.b-c_d", &r),
            "{\"argv\":[\"--poll\",\"--name\",\"a.b-c_d\"]}");
  EXPECT_EQ(r, RUN_RAN);
  EXPECT_EQ(capture_of("vg-onpath-tool", "", &r), "{\"argv\":[]}");
  set_env("PATH", saved_path.c_str());
}

// On this C runtime _pclose gives the exit code itself, not a wait status:
// 127 reads as 127, and a code above 255 comes whole.
TEST_F(WinTest, PcloseGivesTheExitCodeItself) {
  const std::string tool = tmp + "\\argecho.exe";
  place_tool(tool);
  struct Case {
    const char *args;
    int code;
  } cases[] = {{"--exit 0", 0}, {"--exit 3", 3}, {"--exit 127", 127}, {"--exit 300", 300}};
  for (const Case &c : cases) {
    std::string line = "\"\"" + tool + "\" " + c.args + " 2>NUL\"";
    FILE *p = _popen(line.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char piece[256];
    while (fgets(piece, sizeof piece, p)) {
    }
    EXPECT_EQ(_pclose(p), c.code) << c.args;
  }
  FILE *p = _popen("\"\"vg-no-such-tool\" --poll 2>NUL\"", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(_pclose(p), 9009);  // cmd.exe: not recognized as a command
}

TEST_F(WinTest, ExitCodeDecidesWhetherTheToolIsOnTheNode) {
  const std::string tool = tmp + "\\argecho.exe";
  place_tool(tool);
  struct Case {
    const char *args;
    int result;
  } cases[] = {
      {"--exit 0", RUN_RAN},
      {"--exit 1", RUN_RAN},
      {"--exit 127", RUN_NOT_FOUND},
      {"--exit 383", RUN_RAN},    // 383 = 0x17f: the low byte alone would read 127
      {"--exit 32512", RUN_RAN},  // 127 << 8: a wait status reading would say 127
  };
  int r = 0;
  for (const Case &c : cases) {
    std::string got = capture_of(tool.c_str(), c.args, &r);
    EXPECT_EQ(r, c.result) << c.args;
    EXPECT_EQ(got.rfind("{\"argv\":", 0), 0u) << c.args << ": the capture is kept whatever the code";
  }

  // Standard error goes to the null device, not into the capture.
  EXPECT_EQ(capture_of(tool.c_str(), "--err oops", &r), "{\"argv\":[\"--err\",\"oops\"]}");

  // cmd.exe cannot run a name it does not find: a shell started for a missing tool.
  PlatProc p;
  const char *argv[] = {"vg-no-such-tool", "--poll", nullptr};
  ASSERT_EQ(plat_proc_start(&p, "vg-no-such-tool", argv), PROC_STARTED);
  EXPECT_EQ(plat_proc_finish(&p, PLAT_NO_DEADLINE), PROC_EXIT_NOT_FOUND);
}

// The executable search looks in the program's own folder first; the tool
// found there is the one that runs, so what is reported is what runs.
TEST_F(WinTest, ToolFoundBesideTheProgramRuns) {
  const std::string beside = program_dir() + "vg-beside-tool.exe";
  place_tool(beside);
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  SetCurrentDirectoryA(tmp.c_str());
  EXPECT_EQ(bin_available("vg-beside-tool"), 1);
  int r = 0;
  EXPECT_EQ(capture_of("vg-beside-tool", "--poll", &r), "{\"argv\":[\"--poll\"]}");
  EXPECT_EQ(r, RUN_RAN);
  SetCurrentDirectoryA(cwd);
  DeleteFileA(beside.c_str());
}

TEST(WinOdds, PrefixIgnoresLetterCase) {
  EXPECT_TRUE(plat_prefix_nocase("bEARER tok", "Bearer ", 7));
  EXPECT_FALSE(plat_prefix_nocase("Bearer\ttok", "Bearer ", 7));
  EXPECT_FALSE(plat_prefix_nocase("Bear", "Bearer ", 7));
}

TEST(WinOdds, ClockIsUnixSeconds) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  int64_t unix_now = (int64_t)((((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10000000ULL) - 11644473600LL;
  EXPECT_LE(std::llabs(plat_now() - unix_now), 2);
}

}  // namespace
