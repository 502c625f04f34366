// The Windows side of the platform layer, run under Wine: home variables,
// backslash paths, the file test and file reading, the executable search,
// the accounts listing, and running tools: programs directly, batch files
// through cmd.exe, each within its time limit and ended with what it started.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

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

// Every program carries the manifest, and it names the project's version.
TEST_F(WinTest, TheManifestNamesTheVersion) {
  HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24) /* RT_MANIFEST */);
  ASSERT_NE(res, nullptr);
  const char *bytes = static_cast<const char *>(LockResource(LoadResource(nullptr, res)));
  ASSERT_NE(bytes, nullptr);
  std::string manifest(bytes, SizeofResource(nullptr, res));
  EXPECT_NE(manifest.find(std::string("name=\"vellumgate\" version=\"") + VG_VERSION + ".0\""), std::string::npos)
      << manifest;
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
  pending_marker_path("", out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.claude\\.login-pending\\copilot-default.json");
  profile_path(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.claude\\drevalin-env\\copilot.txt");

  set_env("COPILOT_CREDS_PATH", "D:\\keys\\gh.json");
  copilot_dir(out);
  EXPECT_STREQ(out, "D:\\keys\\");
  accounts_dir(out);
  EXPECT_STREQ(out, "D:\\keys\\accounts");
  pending_marker_path("", out);  // does not move with the credential file
  EXPECT_STREQ(out, "C:\\Users\\ann\\.claude\\.login-pending\\copilot-default.json");

  set_env("COPILOT_CREDS_PATH", "gh.json");
  copilot_dir(out);
  EXPECT_STREQ(out, "C:\\Users\\ann\\.copilot\\");

  set_env("COPILOT_ACCOUNTS_DIR", "E:\\accts\\");
  ASSERT_TRUE(named_creds_path("work", out));
  EXPECT_STREQ(out, "E:\\accts\\\\work.json");

  // No home: nothing derived from one, never a path relative to the
  // working folder.
  set_env("COPILOT_CREDS_PATH", nullptr);
  set_env("USERPROFILE", nullptr);
  EXPECT_FALSE(creds_path(out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(pending_dir(out));
  EXPECT_STREQ(out, "");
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

// A host path built into the test (as CMake gives it) as Wine sees it.
std::string host_path(const char *p) {
  std::string s = std::string("Z:") + p;
  for (char &c : s)
    if (c == '/') c = '\\';
  return s;
}

// Sets a variable for the length of a scope, then puts the old value back.
struct EnvFor {
  std::string name, old;
  bool had;
  EnvFor(const char *n, const char *value) : name(n) {
    char buf[32768];
    had = GetEnvironmentVariableA(n, buf, sizeof buf) > 0;
    old = had ? buf : "";
    set_env(n, value);
  }
  ~EnvFor() { set_env(name.c_str(), had ? old.c_str() : nullptr); }
};

// Copies the stand-in tool to `dest` (a full path).
void place_tool(const std::string &dest) {
  ASSERT_TRUE(CopyFileA((program_dir() + "argecho.exe").c_str(), dest.c_str(), FALSE)) << dest;
}

// A batch file that hands its arguments on to argecho.exe beside it, as the
// launchers that package managers install hand theirs on to a program.
void place_batch_tool(const std::string &dir, const std::string &name) {
  place_tool(dir + "\\argecho.exe");
  write_file(dir + "\\" + name, "@\"%~dp0argecho.exe\" %*\r\n");
}

// Runs the program at `path` through the platform layer alone, with
// more arguments than a ToolArgs holds; the plat_proc_finish result in `*end`.
std::string capture_many(const std::string &path, const std::vector<std::string> &argv, int *end) {
  std::vector<const char *> v;
  for (const std::string &w : argv) v.push_back(w.c_str());
  v.push_back(nullptr);
  PlatProc p;
  *end = -1;
  ToolEnv env;
  if (!tool_env_build(&env)) return "(no environment)";
  int started = plat_proc_start(&p, path.c_str(), v.data(), env.vars);
  tool_env_free(&env);
  if (started != PROC_STARTED) return "(not started)";
  std::string out;
  char piece[4096];
  long n;
  while ((n = plat_proc_read(&p, piece, sizeof piece, plat_clock_ms() + 20000)) > 0) out.append(piece, (size_t)n);
  *end = plat_proc_finish(&p, plat_clock_ms() + 20000);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs argv[0] with the arguments that follow; the result in `*result`.
std::string capture_argv(const std::vector<std::string> &argv, int *result) {
  EXPECT_LE(argv.size(), (size_t)TOOL_ARGS_MAX);
  ToolArgs a;
  a.count = 0;
  for (const std::string &w : argv) a.argv[a.count++] = w.c_str();
  a.argv[a.count] = nullptr;
  Buf out = BUF_INIT;
  *result = run_capture(&a, &out);
  std::string s(buf_text(&out), out.len);
  buf_free(&out);
  return s;
}

// Runs `bin` with `args` split at blanks (the arguments hold none of their own).
std::string capture_of(const char *bin, const char *args, int *result) {
  std::vector<std::string> argv = {bin};
  for (const char *p = args; *p;) {
    const char *blank = strchr(p, ' ');
    size_t n = blank ? (size_t)(blank - p) : strlen(p);
    if (n) argv.emplace_back(p, n);
    p += n + (blank ? 1 : 0);
  }
  return capture_argv(argv, result);
}

// `args` in runs of at most seven, as many as a ToolArgs holds after the tool.
std::vector<std::vector<std::string>> in_sevens(const std::vector<std::string> &args) {
  std::vector<std::vector<std::string>> runs;
  for (size_t i = 0; i < args.size(); i += 7)
    runs.emplace_back(args.begin() + (long)i, args.begin() + (long)std::min(i + 7, args.size()));
  return runs;
}

// What argecho prints for `args`.
std::string argecho_line(const std::vector<std::string> &args) {
  std::string out = "{\"argv\":[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ',';
    out += '"';
    for (unsigned char c : args[i]) {
      char esc[8];
      snprintf(esc, sizeof esc, c < 0x20 ? "\\u%04x" : (c == '"' || c == '\\') ? "\\%c" : "%c", c);
      out += esc;
    }
    out += '"';
  }
  return out + "]}";
}

// 1 when a run of `name` found a tool to start.
int tool_found(const std::string &name) {
  int r = 0;
  capture_of(name.c_str(), "", &r);
  return r != RUN_NOT_FOUND && r != RUN_NOT_STARTED;
}

TEST_F(WinTest, ToolFoundByPathOrBySearch) {
  const std::string bin = tmp + "\\bin", tool = bin + "\\vg-onpath-tool.exe";
  CreateDirectoryA(bin.c_str(), nullptr);
  place_tool(tool);

  EXPECT_EQ(tool_found(tool), 1);
  EXPECT_EQ(tool_found(bin), 0);  // a directory
  EXPECT_EQ(tool_found(bin + "\\vg-onpath-tool"), 0);  // no extension added to a path
  EXPECT_EQ(tool_found("C:no-such-tool"), 0);
  EXPECT_EQ(tool_found(""), 0);

  const std::string saved_path = get_env("PATH");
  EXPECT_EQ(tool_found("vg-onpath-tool"), 0);
  set_env("PATH", (bin + ";" + saved_path).c_str());
  EXPECT_EQ(tool_found("vg-onpath-tool"), 1);  // found as name.exe
  EXPECT_EQ(tool_found("vg-onpath-tool.exe"), 1);
  EXPECT_EQ(tool_found("vg-no-such-tool"), 0);
  set_env("PATH", saved_path.c_str());
}

// A bare name is looked for folder by folder, as cmd.exe does: in each
// folder the name as it stands when it has an extension, then the name with
// each extension of PATHEXT in order; the first folder with a match wins.
TEST_F(WinTest, BareNameSearchFollowsPathextFolderByFolder) {
  struct Case {
    const char *what;
    std::vector<std::string> files;  // under the case's folder; a trailing \ makes a folder
    std::string path;                // PATH, "@" standing for the case's folder
    const char *pathext;             // null: unset
    const char *name;
    std::string found;  // under the case's folder; "" when nothing is found
    const char *cwd = nullptr;
  } cases[] = {
      {".cmd by its bare name", {"a\\vg-t.cmd"}, "@\\a", nullptr, "vg-t", "a\\vg-t.cmd"},
      {".bat by its bare name", {"a\\vg-t.bat"}, "@\\a", nullptr, "vg-t", "a\\vg-t.bat"},
      {"the folder first, then the extension", {"a\\vg-t.cmd", "b\\vg-t.exe"}, "@\\a;@\\b", nullptr, "vg-t", "a\\vg-t.cmd"},
      {"unset: .COM .EXE .BAT .CMD", {"a\\vg-t.cmd", "a\\vg-t.bat", "a\\vg-t.exe", "a\\vg-t.com"}, "@\\a", nullptr, "vg-t", "a\\vg-t.com"},
      {"unset: .EXE before .BAT", {"a\\vg-t.cmd", "a\\vg-t.bat", "a\\vg-t.exe"}, "@\\a", nullptr, "vg-t", "a\\vg-t.exe"},
      {"empty counts as unset", {"a\\vg-t.cmd", "a\\vg-t.exe"}, "@\\a", "", "vg-t", "a\\vg-t.exe"},
      {"PATHEXT's order", {"a\\vg-t.exe", "a\\vg-t.cmd"}, "@\\a", ".CMD;.EXE", "vg-t", "a\\vg-t.cmd"},
      {"letter case ignored", {"a\\vg-t.CMD"}, "@\\a", ".cmd", "vg-t", "a\\vg-t.cmd"},
      {"without .EXE, name.exe is still found", {"a\\vg-t.exe"}, "@\\a", ".BAT", "vg-t", "a\\vg-t.exe"},
      {"without .EXE, its own come first", {"a\\vg-t.exe", "a\\vg-t.bat"}, "@\\a", ".BAT", "vg-t", "a\\vg-t.bat"},
      {"what cannot be started is passed over", {"a\\vg-t.js", "b\\vg-t.exe"}, "@\\a;@\\b", ".JS;.EXE", "vg-t", "b\\vg-t.exe"},
      {"a name with an extension as it stands", {"a\\vg-t.cmd", "a\\vg-t.exe"}, "@\\a", nullptr, "vg-t.cmd", "a\\vg-t.cmd"},
      {"a name with a dot, extended", {"a\\vg-t.v2.exe"}, "@\\a", nullptr, "vg-t.v2", "a\\vg-t.v2.exe"},
      {"a file without extension is no tool", {"a\\vg-t"}, "@\\a", nullptr, "vg-t", ""},
      {"a folder is no tool", {"a\\vg-t.exe\\"}, "@\\a", nullptr, "vg-t", ""},
      {"a quoted entry may hold a semicolon", {"s;c\\vg-t.cmd"}, "\"@\\s;c\"", nullptr, "vg-t", "s;c\\vg-t.cmd"},
      {"empty entries are skipped", {"a\\vg-t.cmd"}, ";;@\\a;", nullptr, "vg-t", "a\\vg-t.cmd"},
      {"the current folder, before PATH", {"c\\vg-t.exe", "a\\vg-t.exe"}, "@\\a", nullptr, "vg-t", "c\\vg-t.exe", "c"},
      {"nowhere", {"a\\vg-u.exe"}, "@\\a", nullptr, "vg-t", ""},
  };
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  int n = 0;
  for (const Case &c : cases) {
    const std::string root = tmp + "\\case" + std::to_string(n++);
    CreateDirectoryA(root.c_str(), nullptr);
    for (const std::string &f : c.files) {
      std::string full = root + "\\" + f;
      CreateDirectoryA(full.substr(0, full.rfind('\\', full.size() - 2)).c_str(), nullptr);
      if (full.back() == '\\') CreateDirectoryA(full.c_str(), nullptr);
      else write_file(full, "x");
    }
    std::string path = c.path;
    for (size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, root);
    EnvFor on_path("PATH", path.c_str()), ext("PATHEXT", c.pathext);
    if (c.cwd) SetCurrentDirectoryA((root + "\\" + c.cwd).c_str());
    char found[PATH_SIZE];
    int r = plat_search_path(c.name, found, sizeof found);
    SetCurrentDirectoryA(cwd);
    EXPECT_EQ(r, c.found.empty() ? 0 : 1) << c.what;
    if (!c.found.empty()) {
      EXPECT_EQ(_stricmp(found, (root + "\\" + c.found).c_str()), 0) << c.what << ": " << found;
    }
  }
}

// A program file is started directly, and each argument reaches it byte for
// byte: as the C runtime splits the command line, and as CommandLineToArgvW
// splits it. The folder's name holds what cmd.exe would have misread.
TEST_F(WinTest, ProgramArgumentsArriveByteForByte) {
  const std::string dir = tmp + "\\tools & (more) ^%PATH%!x! ;,=";
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  const std::string tool = dir + "\\argecho.exe";
  place_tool(tool);
  const std::vector<std::string> args = {
      "", " ", "a b", "\"", "\"\"", "\\", "\\\\", "a\\", "a\\\\", "a\\\"b", "\\\\\"", "C:\\Program Files\\",
      "tab\there", "line\nfeed", "& | < > ^ ( )", "%PATH%", "!PATH!", "^^", "x\"&calc&\"y", "a=b,c;d",
      "\xc3\xa9\xe6\x97\xa5", "--name"};
  std::vector<std::string> argv = {"argecho"};
  argv.insert(argv.end(), args.begin(), args.end());
  int end = 0;
  EXPECT_EQ(capture_many(tool, argv, &end), argecho_line(args));
  EXPECT_EQ(end, PROC_EXITED);
  EnvFor split("ARGECHO_SPLIT", "1");
  EXPECT_EQ(capture_many(tool, argv, &end), argecho_line(args));
  EXPECT_EQ(end, PROC_EXITED);
  // And through the runner.
  int r = 0;
  for (const std::vector<std::string> &some : in_sevens(args)) {
    std::vector<std::string> with_tool = {tool};
    with_tool.insert(with_tool.end(), some.begin(), some.end());
    EXPECT_EQ(capture_argv(with_tool, &r), argecho_line(some));
  }
}

// A batch file runs through cmd.exe, which reads & | < > ^ ( ) % ! and
// blanks in a command line: each argument, and the batch file's own path,
// must reach it unchanged and run nothing else.
//
// Wine's cmd.exe differs from Windows' in two ways that no quoting can mend:
// it cannot run a batch file whose path holds a %, and it expands the text
// of %* or %1 inside a batch file once more, so a % that reached the batch
// file whole is read again there. Under Wine a % in an argument is held to
// the rest of the rule only: it stays inside its own argument and runs
// nothing else.
TEST_F(WinTest, BatchToolGetsHostileArgumentsAndRunsNothingElse) {
  const std::string dir = tmp + "\\R&D (x) ^ !x! ;,=";
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  place_batch_tool(dir, "vg-echo.cmd");
  const std::string injected = tmp + "\\injected.txt", sneak = "&echo injected>" + injected;
  const std::vector<std::string> args = {
      "", " ", "a b", "\\", "a\\", "C:\\Program Files\\", "tab\there", "& | < > ^ ( )", "!PATH!", "^",
      "a=b,c;d", sneak, "|echo x", "x&&y||z", "(", ")", "\xc3\xa9", "--status"};
  EnvFor on_path("PATH", ("\"" + dir + "\";" + get_env("PATH")).c_str());
  std::vector<std::string> argv = {"vg-echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  int end = 0;
  EXPECT_EQ(capture_many(dir + "\\vg-echo.cmd", argv, &end), argecho_line(args));
  EXPECT_EQ(end, PROC_EXITED);
  // Through the runner, found by its bare name on a quoted PATH entry.
  int r = 0;
  for (const std::vector<std::string> &some : in_sevens(args)) {
    std::vector<std::string> named = {"vg-echo"};
    named.insert(named.end(), some.begin(), some.end());
    EXPECT_EQ(capture_argv(named, &r), argecho_line(some));
    EXPECT_EQ(r, RUN_ANSWERED);
  }
  for (const std::string &bin : {dir + "\\vg-echo.cmd", std::string("vg-echo")}) {
    for (const std::string &a : {std::string("%PATH%"), std::string("100%"), std::string("%"), std::string("%%"),
                                 std::string("%cd:~,%"), "%PATH%" + sneak + "%"}) {
      std::string got = capture_argv({bin, a}, &r);
      EXPECT_TRUE(got.rfind("{\"argv\":[\"", 0) == 0 && got.find("\",\"") == std::string::npos) << a << ": " << got;
    }
  }
  EXPECT_EQ(GetFileAttributesA(injected.c_str()), INVALID_FILE_ATTRIBUTES) << "a command in an argument ran";
}

// What cannot reach a batch file unchanged is not sent at all: a double
// quote, or a line break, in an argument.
TEST_F(WinTest, BatchArgumentsThatCannotArriveUnchangedAreRefused) {
  place_batch_tool(tmp, "vg-echo.cmd");
  const std::string bin = tmp + "\\vg-echo.cmd";
  int r = 0;
  for (const char *arg : {"\"", "a\"&echo x&\"b", "line\nfeed", "cr\rhere"}) {
    EXPECT_EQ(capture_argv({bin, "--name", arg}, &r), "") << arg;
    EXPECT_EQ(r, RUN_ANSWERED) << arg << ": there, but it could not be run as asked";
  }
  EXPECT_EQ(capture_argv({bin, "--name", "fine"}, &r), argecho_line({"--name", "fine"}));
}

TEST_F(WinTest, ExitCodeDecidesWhetherTheToolIsOnTheNode) {
  const std::string tool = tmp + "\\argecho.exe";
  place_tool(tool);
  struct Case {
    const char *args;
    int result;
  } cases[] = {
      {"--exit 0", RUN_ANSWERED},
      {"--exit 1", RUN_ANSWERED},
      {"--exit 127", RUN_NOT_FOUND},
      {"--exit 9009", RUN_NOT_FOUND},  // cmd.exe's "not recognized"
      {"--exit 383", RUN_ANSWERED},         // 383 = 0x17f: the low byte alone would read 127
      {"--exit 32512", RUN_ANSWERED},       // 127 << 8: a wait status reading would say 127
  };
  int r = 0;
  for (const Case &c : cases) {
    std::string got = capture_of(tool.c_str(), c.args, &r);
    EXPECT_EQ(r, c.result) << c.args;
    EXPECT_EQ(got.rfind("{\"argv\":", 0), 0u) << c.args << ": the capture is kept whatever the code";
  }

  // Standard error goes to the null device, not into the capture.
  EXPECT_EQ(capture_of(tool.c_str(), "--err oops", &r), "{\"argv\":[\"--err\",\"oops\"]}");

  // A batch file passes on the code of what it ran; one that runs a program
  // that is not there gets cmd.exe's 9009.
  write_file(tmp + "\\vg-missing.cmd", "@vg-no-such-program %*\r\n");
  write_file(tmp + "\\vg-three.cmd", "@echo {\"three\":3}\r\n@exit /b 3\r\n");
  EXPECT_EQ(capture_of((tmp + "\\vg-missing.cmd").c_str(), "--poll", &r), "");
  EXPECT_EQ(r, RUN_NOT_FOUND);
  EXPECT_EQ(capture_of((tmp + "\\vg-three.cmd").c_str(), "--poll", &r), "{\"three\":3}");
  EXPECT_EQ(r, RUN_ANSWERED);

  // Nothing to start at a path: the tool is not on this node.
  PlatProc p;
  const char *argv[] = {"vg-no-such-tool", "--poll", nullptr};
  const char *envp[] = {nullptr};
  EXPECT_EQ(plat_proc_start(&p, (tmp + "\\vg-no-such-tool.exe").c_str(), argv, envp), PROC_NO_PROGRAM);
  // There, but no program: it ran and gave no answer.
  write_file(tmp + "\\vg-text.exe", "not a program");
  EXPECT_EQ(plat_proc_start(&p, (tmp + "\\vg-text.exe").c_str(), argv, envp), PROC_NOT_RUNNABLE);
}

// The executable search looks in the program's own folder first; the tool
// found there is the one that runs, so what is reported is what runs.
TEST_F(WinTest, ToolFoundBesideTheProgramRuns) {
  const std::string beside = program_dir() + "vg-beside-tool.exe";
  place_tool(beside);
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  SetCurrentDirectoryA(tmp.c_str());
  EXPECT_EQ(tool_found("vg-beside-tool"), 1);
  int r = 0;
  EXPECT_EQ(capture_of("vg-beside-tool", "--poll", &r), "{\"argv\":[\"--poll\"]}");
  EXPECT_EQ(r, RUN_ANSWERED);
  SetCurrentDirectoryA(cwd);
  DeleteFileA(beside.c_str());
}

// Every process below `pid` now, and how many of them run `image`.
std::vector<DWORD> descendants(DWORD pid, const char *image = "", size_t *running_image = nullptr) {
  struct Entry {
    DWORD pid, parent;
    std::string exe;
  };
  std::vector<Entry> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
    all.push_back({e.th32ProcessID, e.th32ParentProcessID, e.szExeFile});
  CloseHandle(snap);
  std::vector<DWORD> found = {pid};
  size_t count = 0;
  for (size_t i = 0; i < found.size(); i++)
    for (const Entry &x : all)
      if (x.parent == found[i] && x.pid != pid) {
        found.push_back(x.pid);
        count += _stricmp(x.exe.c_str(), image) == 0;
      }
  if (running_image) *running_image = count;
  found.erase(found.begin());
  return found;
}

bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// Waits up to `ms` for `check` to hold.
template <class F>
bool within(int ms, F check) {
  for (ULONGLONG end = GetTickCount64() + ms; !check();) {
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
  return true;
}

// The stand-in login CLI, scripted to stall with a child of its own.
class StallTest : public WinTest {
 protected:
  std::string fake_login = host_path(VG_FAKE_LOGIN);

  void SetUp() override {
    WinTest::SetUp();
    CreateDirectoryA((tmp + "\\fake").c_str(), nullptr);
    write_file(tmp + "\\fake\\poll.stall", "");
    set_env("FAKE_DIR", (tmp + "\\fake").c_str());
  }
  void TearDown() override {
    set_env("FAKE_DIR", nullptr);
    WinTest::TearDown();
  }
};

// At the limit the tool is ended with everything it started, started
// directly (a program) or through cmd.exe (a batch file).
TEST_F(StallTest, StalledToolIsEndedWithEverythingItStartedAtTheLimit) {
  write_file(tmp + "\\vg-login.cmd", "@\"" + fake_login + "\" %*\r\n");
  EnvFor limit("VELLUMGATE_TOOL_TIMEOUT", "3");
  for (const std::string &bin : {fake_login, tmp + "\\vg-login.cmd"}) {
    set_env("COPILOT_LOGIN_BIN", bin.c_str());
    ToolArgs args;
    login_args(&args, "--poll", "", 0);
    ULONGLONG t0 = GetTickCount64();
    ToolRun run;
    ASSERT_EQ(run_start(&args, &run), 1) << bin;
    // A program has no shell between it and us; a batch file has cmd.exe.
    DWORD tool = (DWORD)run.proc.pid;
    size_t fakes_below = bin == fake_login ? 1 : 2, fakes = 0;
    std::vector<DWORD> tree;
    EXPECT_TRUE(within(2500, [&] {
      tree = descendants(tool, "fake-login.exe", &fakes);
      return fakes >= fakes_below;
    })) << bin;
    tree.push_back(tool);
    Buf out = BUF_INIT;
    EXPECT_EQ(run_finish(&run, &out), RUN_TIMED_OUT) << bin;
    buf_free(&out);
    ULONGLONG ms = GetTickCount64() - t0;
    EXPECT_TRUE(ms >= 2900 && ms < 4000) << bin << ": ended after " << ms << " ms with a 3 s limit";
    EXPECT_TRUE(within(1000, [&] {
      for (DWORD p : tree)
        if (alive(p)) return false;
      return true;
    })) << bin << ": a process of the stalled tool is left";
  }
  set_env("COPILOT_LOGIN_BIN", nullptr);
}

// A web front ends a CGI program with TerminateProcess when its client has
// gone: the tool it was waiting for, and the tool's child, end with it.
TEST_F(StallTest, ProgramEndedWhileAToolRunsTakesTheToolAlong) {
  EnvFor query("QUERY_STRING", "action=poll"), bin("COPILOT_LOGIN_BIN", fake_login.c_str()),
      home("USERPROFILE", tmp.c_str()), limit("VELLUMGATE_TOOL_TIMEOUT", "0");
  std::string program = host_path(VG_PROGRAM);
  std::string line = "\"" + program + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  // The tool and its child both running.
  std::vector<DWORD> tree;
  size_t fakes = 0;
  EXPECT_TRUE(within(5000, [&] {
    tree = descendants(pi.dwProcessId, "fake-login.exe", &fakes);
    return fakes >= 2;
  })) << "the stalled tool never started";
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(within(1000, [&] {
    for (DWORD p : tree) {
      if (alive(p)) return false;
    }
    return true;
  })) << "a process outlived the program";
}

// Starts of the program itself that Wine failed (see start_loop.cpp).
int wine_start_faults = 0;

// Starts the program as a web front would. Wine now and then fails a
// process creation with ERROR_INTERNAL_ERROR before any of the program
// runs; that start, which is the web front's and not the program's, gets
// one more attempt and is counted, so that a test can say how often.
BOOL start_as_web_front(const std::string &program, std::string &line, STARTUPINFOA *si,
                        PROCESS_INFORMATION *pi) {
  for (int attempt = 0;; attempt++) {
    if (CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                       si, pi))
      return TRUE;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 1) return FALSE;
    wine_start_faults++;
  }
}

// The program's whole answer to the request in QUERY_STRING, run as a web
// front runs it.
std::string answer_of(const std::string &program) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &inherit, 0)) return "(no pipe)";
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = w;
  std::string line = "\"" + program + "\"", out;
  PROCESS_INFORMATION pi;
  BOOL started = start_as_web_front(program, line, &si, &pi);
  CloseHandle(w);
  if (started) {
    char piece[4096];
    DWORD n;
    while (ReadFile(r, piece, sizeof piece, &n, nullptr) && n) out.append(piece, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(r);
  return started ? out : "(not started)";
}

// Start and status by turns, each request with its tool: not one may miss.
TEST_F(WinTest, FiveHundredStartAndStatusRunsWithoutAMiss) {
  CreateDirectoryA((tmp + "\\fake").c_str(), nullptr);
  write_file(tmp + "\\fake\\start.out", "{\"ok\":true,\"user_code\":\"WDJB-MJHT\"}\n");
  write_file(tmp + "\\fake\\status.out", "{\"logged_in\":false,\"account\":\"cli\"}\n");
  EnvFor fake("FAKE_DIR", (tmp + "\\fake").c_str()), bin("COPILOT_LOGIN_BIN", host_path(VG_FAKE_LOGIN).c_str()),
      home("USERPROFILE", tmp.c_str());
  const std::string program = host_path(VG_PROGRAM);
  int misses = 0;
  for (int i = 0; i < 500; i++) {
    bool start = i % 2 == 0;
    set_env("QUERY_STRING", start ? "action=start" : "action=status");
    std::string got = answer_of(program);
    bool ok = start ? got.find("\"user_code\":\"WDJB-MJHT\"") != std::string::npos
                    : got.find("\"cli_present\":true") != std::string::npos;
    if (!ok && misses++ < 3) ADD_FAILURE() << "run " << i << " missed:\n" << got;
  }
  set_env("QUERY_STRING", nullptr);
  EXPECT_EQ(misses, 0);
  printf("starts of the program that Wine failed, each made once more: %d of 500\n", wine_start_faults);
}

// ---- Who may change a file ----------------------------------------------------

// The file's owner and access list, from SDDL: BA Administrators, SY SYSTEM,
// BU Users, WD Everyone, OW OWNER RIGHTS; P keeps inherited entries out.
// `*kept` is 0 when the file system did not keep them (Wine keeps no access
// list on a file: it makes one from the Unix mode each time it is asked).
void set_security(const std::string &path, const wchar_t *sddl, bool *kept) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
      << GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  DWORD err = SetNamedSecurityInfoA((char *)path.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                    owner, nullptr, present ? dacl : nullptr, nullptr);
  ASSERT_EQ(err, (DWORD)ERROR_SUCCESS);
  PSID owner_now = nullptr;
  PSECURITY_DESCRIPTOR now = nullptr;
  GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner_now, nullptr, nullptr,
                        nullptr, &now);
  *kept = owner_now && EqualSid(owner_now, owner);
  LocalFree(now);
  LocalFree(sd);
}

TEST_F(WinTest, AccessNamesEveryWriterButAdministratorsAndSystem) {
  struct Case {
    const char *what;
    const wchar_t *sddl;
    int others_write, known;
    const char *named;  // in `found`; "" for none to look for
  } cases[] = {
      {"the intended list: the keepers in full, a reader", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)", 0, 1,
       "only Administrators and SYSTEM may change it"},
      {"Users may write", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FW;;;BU)", 1, 1, "S-1-5-32-545"},
      {"Users may change the list alone", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;BU)", 1, 1, "S-1-5-32-545"},
      {"Everyone may write", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;WD)", 1, 1, "S-1-1-0"},
      {"a deny before the allow stops it", L"O:BAD:P(A;;FA;;;BA)(D;;FW;;;BU)(A;;FA;;;BU)", 0, 1, ""},
      {"a deny after the allow does not", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;BU)(D;;FW;;;BU)", 1, 1, "S-1-5-32-545"},
      {"an entry only for what is made inside does not apply", L"O:BAD:P(A;;FA;;;BA)(A;IO;FA;;;WD)", 0, 1, ""},
      {"an owner of its own may rewrite the list", L"O:BUD:P(A;;FA;;;BA)(A;;FA;;;SY)", 1, 1, "its owner"},
      {"unless OWNER RIGHTS says it may only read", L"O:BUD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;OW)", 0, 1, ""},
      {"no access list at all", L"O:BAD:NO_ACCESS_CONTROL", 1, 1, "everyone"},
  };
  PlatAccess none;
  EXPECT_FALSE(plat_file_access((tmp + "\\absent").c_str(), &none));
  EXPECT_EQ(none.known, 0);
  const std::string file = tmp + "\\password";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, "pw");
    bool kept = false;
    set_security(file, c.sddl, &kept);
    if (!kept) GTEST_SKIP() << "this file system keeps no access list of a file's own (Wine)";
    PlatAccess a;
    ASSERT_TRUE(plat_file_access(file.c_str(), &a));
    EXPECT_EQ(a.known, c.known) << a.found;
    EXPECT_EQ(a.others_write, c.others_write) << a.found;
    EXPECT_EQ(a.others_read, 0);
    EXPECT_NE(std::string(a.found).find(c.named), std::string::npos) << a.found;
    const std::string keepers = "/inheritance:r /grant:r \"*S-1-5-32-544:F\" \"*S-1-5-18:F\"";
    EXPECT_NE(std::string(a.mend).find(keepers), std::string::npos) << a.mend;
    set_security(file, L"O:BAD:P(A;;FA;;;WD)", &kept);  // so that it can go
    DeleteFileA(file.c_str());
  }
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
