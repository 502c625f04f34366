// The tool runner: argument vectors, running tiny scripts directly, their
// time limit and their process group, and picking the answer line out of
// their output.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include <unistd.h>

#include "scratch.h"
#include "tools/tools.h"

namespace {

struct Ran {
  int result;
  std::string text;
  bool touched;  // data was allocated
};

// A generic tool's argument vector, pointing into `argv`.
ToolArgs args_of(const std::vector<std::string> &argv) {
  ToolArgs a;
  a.count = 0;
  for (const std::string &s : argv) a.argv[a.count++] = s.c_str();
  a.argv[a.count] = nullptr;
  return a;
}

Ran run(const ToolArgs &args) {
  Buf out = BUF_INIT;
  Ran r;
  r.result = run_capture(&args, &out);
  r.text = std::string(buf_text(&out), out.len);
  r.touched = out.data != nullptr;
  buf_free(&out);
  return r;
}

Ran run(const std::vector<std::string> &argv) { return run(args_of(argv)); }
Ran run(const std::string &bin) { return run(std::vector<std::string>{bin}); }
Ran run(const char *bin, const char *arg) {
  ToolArgs a = {{bin, arg, nullptr}, 2};
  return run(a);
}

// The reference the reader must agree with, byte for byte: the output read
// in pieces that end after a line feed or at 2047 bytes, each counted
// without its NUL bytes (dropped), until a piece would pass the cap; then
// the white space at the end cut.
std::string reference_capture(const std::string &cmdline) {
  FILE *p = popen(cmdline.c_str(), "r");
  std::string out;
  char piece[2048];
  size_t total = 0;
  // Read byte by byte, so that a NUL inside a piece is seen: its bytes
  // other than NUL are kept and counted.
  for (;;) {
    size_t got = 0, kept = 0;
    int c = 0;
    while (got < sizeof piece - 1 && (c = getc(p)) != EOF) {
      got++;
      if (c) piece[kept++] = (char)c;
      if (c == '\n') break;
    }
    if (got == 0) break;
    total += kept;
    if (total > CAPTURE_MAX) break;
    out.append(piece, kept);
  }
  pclose(p);
  while (!out.empty() && strchr(" \t\n\v\f\r", out.back())) out.pop_back();
  return out;
}

// A PATH that finds the scratch directory's tools and the system's.
void path_with(EnvGuard &env, const std::string &dir) { env.set("PATH", dir + ":/usr/bin:/bin"); }

}  // namespace

TEST(ToolNames, OverridesCountOnlyWhenNotEmpty) {
  EnvGuard env;
  env.unset("COPILOT_LOGIN_BIN");
  env.unset("COPILOT_REFRESH_BIN");
  EXPECT_STREQ(login_bin(), "drevalin-copilot-login");
  EXPECT_STREQ(refresh_bin(), "drevalin-copilot-refreshtoken");
  env.set("COPILOT_LOGIN_BIN", "");
  env.set("COPILOT_REFRESH_BIN", "");
  EXPECT_STREQ(login_bin(), "drevalin-copilot-login");
  EXPECT_STREQ(refresh_bin(), "drevalin-copilot-refreshtoken");
  env.set("COPILOT_LOGIN_BIN", "/opt/l");
  env.set("COPILOT_REFRESH_BIN", "r");
  EXPECT_STREQ(login_bin(), "/opt/l");
  EXPECT_STREQ(refresh_bin(), "r");
}

TEST(ToolTimeLimit, WholeSecondsElseTheDefault) {
  EnvGuard env;
  struct Row {
    const char *value;  // null: unset
    int64_t limit;
  } rows[] = {
      {nullptr, 30}, {"", 30},     {"0", 0},     {"2", 2},         {"007", 7},     {"999999999", 999999999},
      {"1000000000", 30},          {"-1", 30},   {" 5", 30},       {"5 ", 30},     {"5s", 30},
      {"1.5", 30}, {"+3", 30},     {"0x10", 30},
  };
  for (const Row &r : rows) {
    if (r.value)
      env.set("VELLUMGATE_TOOL_TIMEOUT", r.value);
    else
      env.unset("VELLUMGATE_TOOL_TIMEOUT");
    EXPECT_EQ(tool_time_limit(), r.limit) << (r.value ? r.value : "(unset)");
  }
}

TEST(ToolArgs, OneBuilderForEveryCall) {
  EnvGuard env;
  env.set("COPILOT_LOGIN_BIN", "/opt/login");
  env.set("COPILOT_REFRESH_BIN", "refresh");
  const std::string n64(64, 'n');
  auto vec = [](const ToolArgs &a) {
    std::vector<std::string> v;
    for (int i = 0; i < a.count; i++) v.push_back(a.argv[i]);
    EXPECT_EQ(a.argv[a.count], nullptr);
    return v;
  };
  using V = std::vector<std::string>;
  struct Row {
    const char *verb;
    std::string name;
    int force;
    V argv;
  } rows[] = {
      {"--start", "", 0, V{"/opt/login", "--start"}},
      {"--start", "", 1, V{"/opt/login", "--start", "--force"}},
      {"--start", "copilot", 1, V{"/opt/login", "--start", "--force", "--name", "copilot"}},
      {"--poll", "a.b-c_d", 0, V{"/opt/login", "--poll", "--name", "a.b-c_d"}},
      {"--cancel", n64, 0, V{"/opt/login", "--cancel", "--name", n64}},
      {"--status", "", 0, V{"/opt/login", "--status"}},
      {"--status", "work", 0, V{"/opt/login", "--status", "--name", "work"}},
  };
  for (const Row &r : rows) {
    ToolArgs a;
    login_args(&a, r.verb, r.name.c_str(), r.force);
    EXPECT_EQ(vec(a), r.argv) << r.verb << " " << r.name;
  }
  ToolArgs a;
  refresh_args(&a, "/h/x \"y\" $z.json");
  EXPECT_EQ(vec(a), (V{"refresh", "--credentials-file", "/h/x \"y\" $z.json", "--force"}));
}

TEST(ToolEnv, TheRequestsVariablesStayBehind) {
  const struct {
    const char *var;
    int kept;
  } rows[] = {
      {"PATH=/usr/bin", 1},        {"PATH_INFO=/x", 0},          {"PATH_TRANSLATED=/x", 0},
      {"HOME=/home/ann", 1},        {"HTTPS_PROXY=http://p", 1},  {"https_proxy=http://p", 1},
      {"NO_PROXY=localhost", 1},    {"HTTP_PROXY=http://a", 0},   {"HTTP_=x", 0},
      {"HTTP_X_BOT_PASSWORD=s", 0}, {"HTTP=1", 1},                {"BOT_PASSWORD=s", 0},
      {"BOT_PASSWORD=", 0},         {"BOT_PASSWORD_FILE=/p", 0},  {"BOT_PASSWORDS=x", 1},
      {"QUERY_STRING=pwd=s", 0},    {"CONTENT_LENGTH=3", 0},      {"CONTENT_TYPE=a/b", 0},
      {"AUTH_TYPE=Basic", 0},       {"GATEWAY_INTERFACE=CGI/1.1", 0}, {"REMOTE_ADDR=1.2.3.4", 0},
      {"REQUEST_METHOD=GET", 0},    {"SCRIPT_NAME=/v", 0},        {"SERVER_NAME=n", 0},
      {"REDIRECT_QUERY_STRING=pwd=s", 0}, {"SERVER=x", 1},        {"COPILOT_LOGIN_BIN=/b", 1},
      {"LANG=C.UTF-8", 1},          {"X=HTTP_PROXY=a", 1},
      // What the servers add for a request, and the operator's names beside them.
      {"DOCUMENT_URI=/vellumgate/x", 0}, {"DOCUMENT_ROOT=/var/www", 0}, {"CONTEXT_PREFIX=/v", 0},
      {"CONTEXT_DOCUMENT_ROOT=/u", 0}, {"UNIQUE_ID=aGk", 0},     {"UNIQUE=1", 1},
      {"HTTPS=on", 0},              {"HTTPS=", 0},                {"HTTPSX=1", 1},
      {"SSL_CLIENT_S_DN=CN=x", 0},  {"SSL_CLIENT_CERT=-----", 0}, {"SSL_PROTOCOL=TLSv1.3", 0},
      {"SSL_CERT_FILE=/etc/ca.pem", 1}, {"SSL_CERT_DIR=/etc/ssl", 1}, {"SSL_CERT_FILES=x", 0},
      {"SSLKEYLOGFILE=/k", 1},      {"FCGI_ROLE=RESPONDER", 0},   {"REQUEST_SCHEME=https", 0},
      {"REDIRECT_STATUS=200", 0},   {"SERVER_SIGNATURE=x", 0},    {"H2_STREAM_ID=1", 0},
      {"H2PUSH=on", 0},             {"HTTP2=on", 0},              {"HTTP20=1", 1},
      {"AUTHENTICATE_UID=ann", 0},  {"nokeepalive=1", 0},         {"downgrade_1_0=1", 0},
      {"force_response_1_0=1", 0},  {"redirect_carefully=1", 0},  {"nokeepalives=1", 1},
      {"NODE_EXTRA_CA_CERTS=/c", 1}, {"XDG_CONFIG_HOME=/x", 1},   {"TZ=UTC", 1},
  };
  for (const auto &row : rows) EXPECT_EQ(tool_env_keeps(row.var), row.kept) << row.var;
  // The system's own rule for names: on Windows letter case does not count.
  EXPECT_EQ(tool_env_keeps("http_proxy=http://a"), PLAT_ENV_NAMES_NOCASE ? 0 : 1);
}

TEST(LastJsonLine, Rows) {
  struct Row {
    const char *capture;
    long at;  // offset of the chosen "{", -1 for none
  } rows[] = {
      {"", -1},
      {"plain", -1},
      {"{\"a\":1}", 0},
      {"text\n{\"a\":1}\n  {\"b\":2}", 5},  // an indented line does not count
      {"{\"a\":1}\n{\"b\":2}\ntail", 8},
      {"a\r\n{x}", 3},
      {"x{\"a\":1}", -1},
      {"\t{\"a\":1}", -1},
      {"{a}\n", 0},
      {"\n\n{", 2},
  };
  for (const Row &r : rows) {
    Buf b = BUF_INIT;
    buf_add(&b, r.capture, strlen(r.capture));
    char *p = last_json_line(&b);
    if (r.at < 0)
      EXPECT_EQ(p, nullptr) << r.capture;
    else
      EXPECT_EQ(p, b.data + r.at) << r.capture;
    buf_free(&b);
  }
  Buf never = BUF_INIT;
  EXPECT_EQ(last_json_line(&never), nullptr);
}

// A tool is found when a name holding a separator names an existing
// non-directory, or a bare name is found on the path; then it is started.
TEST(RunCapture, FindsToolsByPathOrSearch) {
  ScratchDir d;
  EnvGuard env;
  std::string tool = d.script("bin/tool", "exit 0\n");
  d.write("bin/plain", "not executable", 0644);
  d.mkdir("bin/dir-tool");
  d.script("bin/back\\slash", "exit 0\n");
  path_with(env, d / "bin");
  auto found = [](const std::string &name) { return run(name).result != RUN_NOT_FOUND; };
  struct Row {
    std::string name;
    bool expect;
  } rows[] = {
      {tool, true},
      {d / "bin/plain", true},       // a path only has to name a file
      {d / "bin/dir-tool", false},
      {d / "bin/missing", false},
      {"tool", true},
      {"plain", false},               // searched names must be executable
      {"dir-tool", false},
      {"missing-tool", false},
      {"back\\slash", true},         // a backslash is no separator here
      {"sh", true},
  };
  for (const Row &r : rows) EXPECT_EQ(found(r.name), r.expect) << r.name;
  EXPECT_EQ(run("").result, RUN_NOT_STARTED);
  // PATH entries are tried in order; an empty one is the working directory.
  env.set("PATH", "/nonexistent:" + d.path());
  EXPECT_FALSE(found("tool"));
  env.set("PATH", "/nonexistent:" + d / "bin");
  EXPECT_TRUE(found("tool"));
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(d / "bin");
  env.set("PATH", "/nonexistent:");
  EXPECT_TRUE(found("tool"));
  env.set("PATH", "/nonexistent");
  EXPECT_FALSE(found("tool"));
  std::filesystem::current_path(cwd);
  // Without PATH the search goes where the shell's would: the system's
  // default path, which holds sh but not the scratch folder.
  env.unset("PATH");
  EXPECT_FALSE(found("tool"));
  EXPECT_TRUE(found("sh"));
}

TEST(SearchPath, GivesTheFullPathWholeOrNothing) {
  ScratchDir d;
  EnvGuard env;
  std::string tool = d.script("bin/tool", "exit 0\n");
  env.set("PATH", "/nonexistent:" + d / "bin");
  char found[4096];
  EXPECT_EQ(plat_search_path("tool", found, sizeof found), 1);
  EXPECT_EQ(std::string(found), tool);
  EXPECT_EQ(plat_search_path("tool", nullptr, 0), 1);
  // Exactly room for the path and its NUL, then one byte short.
  memset(found, 'x', sizeof found);
  EXPECT_EQ(plat_search_path("tool", found, tool.size() + 1), 1);
  EXPECT_EQ(std::string(found), tool);
  memset(found, 'x', sizeof found);
  EXPECT_EQ(plat_search_path("tool", found, tool.size()), 0);
  EXPECT_EQ(found[0], '\0');
  memset(found, 'x', sizeof found);
  EXPECT_EQ(plat_search_path("missing-tool", found, sizeof found), 0);
  EXPECT_EQ(found[0], '\0');
  env.unset("PATH");
  ASSERT_EQ(plat_search_path("sh", found, sizeof found), 1);
  EXPECT_EQ(found[0], '/');
  EXPECT_EQ(access(found, X_OK), 0);
}

TEST(RunCapture, NothingRunsWithoutATool) {
  ScratchDir d;
  EnvGuard env;
  path_with(env, d.path());
  struct Row {
    const char *bin;
    int expect;
  } rows[] = {
      {nullptr, RUN_NOT_STARTED},
      {"", RUN_NOT_STARTED},
      {"/nonexistent/tool", RUN_NOT_FOUND},
      {"no-such-tool-anywhere", RUN_NOT_FOUND},
  };
  for (const Row &r : rows) {
    Ran got = run(r.bin, "--status");
    EXPECT_EQ(got.result, r.expect) << (r.bin ? r.bin : "(null)");
    EXPECT_FALSE(got.touched);
  }
  std::string dir = d.mkdir("dir-tool");
  Ran got = run(dir);
  EXPECT_EQ(got.result, RUN_NOT_FOUND);
  EXPECT_FALSE(got.touched);
}

TEST(RunCapture, CapturesTrimsAndJudgesTheExitCode) {
  ScratchDir d;
  struct Row {
    const char *body;
    int result;
    std::string text;
  } rows[] = {
      {"printf 'hello\\n{\"a\":1}\\r\\n\\n \\t\\v\\f'\n", RUN_ANSWERED, "hello\n{\"a\":1}"},
      {"echo noise >&2; echo out\n", RUN_ANSWERED, "out"},  // standard error is discarded
      {"printf ' \\n\\t'\n", RUN_ANSWERED, ""},
      {"exit 0\n", RUN_ANSWERED, ""},
      {"echo x; exit 3\n", RUN_ANSWERED, "x"},
      {"echo '{\"ok\":true}'; exit 127\n", RUN_NOT_FOUND, "{\"ok\":true}"},  // capture kept
      {"echo gone; kill -9 $$\n", RUN_ANSWERED, "gone"},
      {"printf 'ab\\000cd\\nef'\n", RUN_ANSWERED, "abcd\nef"},  // a NUL is dropped, never ends a line
      {"printf '\\000\\000banner\\000x\\n{\\000}'\n", RUN_ANSWERED, "bannerx\n{}"},
      {"printf '  lead\\n'\n", RUN_ANSWERED, "  lead"},
  };
  int i = 0;
  for (const Row &r : rows) {
    std::string tool = d.script(std::string("t").append(std::to_string(i++)), r.body);
    Ran got = run(tool);
    EXPECT_EQ(got.result, r.result) << r.body;
    EXPECT_EQ(got.text, r.text) << r.body;
  }
}

TEST(RunCapture, ArgumentsReachTheToolAsGiven) {
  ScratchDir d;
  std::string tool = d.script("args", "echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done\n");
  EXPECT_EQ(run(tool).text, "0");
  // Nothing is quoted and nothing expanded: each argument arrives whole.
  std::string hostile = "a\"$HOME`x`\\ 'q' $(id) ; & | < > * ~ %PATH% !\x80\xff";
  std::string long_arg(100000, 'l');
  Ran got = run({tool, "--poll", "--name", "wo rk", hostile, "", long_arg});
  EXPECT_EQ(got.text, "6\n[--poll]\n[--name]\n[wo rk]\n[" + hostile + "]\n[]\n[" + long_arg + "]");
}

TEST(RunCapture, ScriptsRunAndUnrunnableFilesGiveNoAnswer) {
  ScratchDir d;
  // No "#!" line: run by /bin/sh, as execvp does.
  std::string bare = d.write("bare", "echo bare \"$1\"\n", 0755);
  Ran got = run({bare, "x y"});
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text, "bare x y");
  // There but not executable: a run that gave no answer, not "absent".
  std::string plain = d.write("plain", "#!/bin/sh\necho no\n", 0644);
  got = run(plain);
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text, "");
  // An interpreter that is not there: nothing to run under that name.
  std::string lost = d.write("lost", "#!/nonexistent/interp\n", 0755);
  EXPECT_EQ(run(lost).result, RUN_NOT_FOUND);
}

TEST(RunCapture, FindsABareNameOnThePath) {
  ScratchDir d;
  EnvGuard env;
  d.script("bin/fake-login", "echo '{\"found\":1}'\n");
  path_with(env, d / "bin");
  Ran got = run("fake-login", "--status");
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text, "{\"found\":1}");
}

TEST(RunCapture, CommandNameWithShellBytesStillRuns) {
  ScratchDir d;
  // Were any of these expanded, the shell would look for another path and
  // answer 127.
  std::string tool = d.script("we $HOME \"q\" `x` $(id) \\ 'z'/tool", "echo ran \"$1\"\n");
  Ran got = run({tool, "--status"});
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text, "ran --status");
}

// What a tool sees of us: its parent, its group, its descriptors, its
// standard input and its signals.
TEST(RunCapture, TheToolStartsCleanInAGroupOfItsOwn) {
  ScratchDir d;
  std::string tool = d.script("env", "echo \"ppid=$(cut -d')' -f2 /proc/$$/stat | cut -d' ' -f3)\"\n"
                                     "echo \"pgid=$(cut -d')' -f2 /proc/$$/stat | cut -d' ' -f4) pid=$$\"\n"
                                     "echo \"fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\"\n"
                                     "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                                     "exec sed -n 's/^Sig\\(Blk\\|Ign\\):\\t*/\\1=/p' /proc/self/status\n");
  // A descriptor of ours without close-on-exec, as a web front may hand one
  // over, and signals the front may have ignored or blocked.
  int leak = dup2(2, 57);
  ASSERT_EQ(leak, 57);
  void (*old_hup)(int) = signal(SIGHUP, SIG_IGN);
  sigset_t usr, old_mask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr, &old_mask);
  Ran got = run(tool);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGHUP, old_hup);
  close(leak);
  ASSERT_EQ(got.result, RUN_ANSWERED);
  const std::string &t = got.text;
  std::string pid = t.substr(t.find(" pid=") + 5);
  pid = pid.substr(0, pid.find('\n'));
  // The tool itself is our child: no shell in between.
  EXPECT_NE(t.find("ppid=" + std::to_string(getpid()) + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("pgid=" + pid + " pid=" + pid), std::string::npos) << t;
  // The shell's own descriptor for the script may come on top of 0-2; ours
  // never does.
  EXPECT_EQ(t.find(" 57 "), std::string::npos) << t;
  EXPECT_NE(t.find("fds=0 1 2 "), std::string::npos) << t;
  EXPECT_NE(t.find("stdin=/dev/null"), std::string::npos) << t;
  // No standard signal (1-31) blocked or ignored; the C library may keep
  // real-time ones of its own.
  for (const char *key : {"Blk=", "Ign="}) {
    size_t at = t.find(key);
    ASSERT_NE(at, std::string::npos) << t;
    unsigned long long mask = strtoull(t.c_str() + at + 4, nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffull, 0u) << key << t;
  }
}

// The live (not zombie) processes of process group `pgid`.
static int group_members(long pgid) {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE *f = fopen((entry.path() / "stat").c_str(), "r");
    if (!f) continue;
    char line[1024] = {0};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    const char *close = strrchr(line, ')');
    char state = 0;
    long ppid = 0, group = 0;
    if (close && sscanf(close + 1, " %c %ld %ld", &state, &ppid, &group) == 3 && group == pgid && state != 'Z')
      count++;
  }
  return count;
}

// The group of the tool that wrote its pid into `file`, waited for a little
// to go.
static int members_left(const std::string &file) {
  FILE *f = fopen(file.c_str(), "r");
  if (!f) return -1;
  long pid = 0;
  int got = fscanf(f, "%ld", &pid);
  fclose(f);
  if (got != 1) return -1;
  for (int i = 0; i < 50 && group_members(pid); i++) usleep(20000);
  return group_members(pid);
}

TEST(RunCapture, AStalledToolAndItsChildrenEndAtTheLimit) {
  ScratchDir d;
  EnvGuard env;
  env.set("VELLUMGATE_TOOL_TIMEOUT", "1");
  std::string pidfile = d / "pid";
  std::string note = "echo $$ > '" + pidfile + "'; ";
  struct Row {
    const char *what;
    std::string body;
  } rows[] = {
      {"prints, then its child and it stall", note + "echo '{\"half\":1}'; (sleep 60; :) & sleep 61\n"},
      {"closes its output and stalls", note + "exec >&-; sleep 62\n"},
      {"ignores SIGTERM", note + "trap '' TERM; sleep 63\n"},
      {"starts a grandchild that outlives it", note + "(sleep 64 &) ; sleep 65\n"},
  };
  int i = 0;
  for (const Row &r : rows) {
    std::string tool = d.script("stall" + std::to_string(i++), r.body);
    auto t0 = std::chrono::steady_clock::now();
    Ran got = run(tool);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got.result, RUN_TIMED_OUT) << r.what;
    EXPECT_EQ(got.text, "") << r.what << ": output before the limit is no answer";
    EXPECT_GE(took, 0.9) << r.what;
    EXPECT_LT(took, 1.8) << r.what;
    EXPECT_EQ(members_left(pidfile), 0) << r.what << ": a process outlived its run";
  }
}

TEST(RunCapture, WhatAToolLeavesBehindIsEnded) {
  ScratchDir d;
  EnvGuard env;
  env.set("VELLUMGATE_TOOL_TIMEOUT", "20");
  std::string pidfile = d / "pid";
  // The tool answers and exits; a child it left holds the output open.
  std::string tool = d.script("leaves", "echo $$ > '" + pidfile + "'; (sleep 60; :) & echo '{\"ok\":true}'\n");
  auto t0 = std::chrono::steady_clock::now();
  Ran got = run(tool);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text, "{\"ok\":true}");
  EXPECT_LT(took, 2.0) << "the run waited for what the tool left behind";
  EXPECT_EQ(members_left(pidfile), 0);
}

TEST(RunCapture, NoLimitWaitsAsLongAsItTakes) {
  ScratchDir d;
  EnvGuard env;
  env.set("VELLUMGATE_TOOL_TIMEOUT", "0");
  std::string tool = d.script("slow", "sleep 1.2; echo '{\"late\":1}'\n");
  Ran got = run(tool);
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text, "{\"late\":1}");
  env.set("VELLUMGATE_TOOL_TIMEOUT", "1");
  EXPECT_EQ(run(tool).result, RUN_TIMED_OUT);
}

TEST(RunCapture, PiecesEndAtLineFeedsAndTheCap) {
  ScratchDir d;
  std::mt19937 rng(7);
  // Outputs whose lines end on either side of every piece and read-buffer
  // edge, with NUL bytes inside pieces, CR LF, and some that run past the cap.
  auto line_of = [&](size_t len) {
    std::string l(len, 'x');
    for (char &c : l) c = "ab\0\r c{"[rng() % 8];
    return l + "\n";
  };
  std::vector<std::string> outputs = {"", "\n", std::string(1, '\0'), "no newline", std::string(2047, 'p'),
                                      std::string(2046, 'p') + "\n" + std::string(2048, 'q'),
                                      std::string(4095, 'r') + "\n{\"end\":1}"};
  for (int k = 0; k < 12; k++) {
    std::string o;
    size_t target = k < 8 ? 9000 + rng() % 20000 : CAPTURE_MAX + rng() % 6000;
    while (o.size() < target) o += line_of(rng() % (k % 2 ? 5000 : 300));
    outputs.push_back(o);
  }
  for (size_t i = 0; i < outputs.size(); i++) {
    std::string file = d.write("out" + std::to_string(i), outputs[i]);
    std::string tool = d.script("print" + std::to_string(i), "cat '" + file + "'\n");
    Ran got = run(tool);
    EXPECT_EQ(got.result, RUN_ANSWERED) << i;
    EXPECT_EQ(got.text, reference_capture("'" + tool + "'")) << "output " << i << " of " << outputs[i].size() << " bytes";
  }
}

TEST(RunCapture, OutputIsCappedAt256KiB) {
  ScratchDir d;
  // One long line is read in pieces of 2047 bytes: 128 of them make 262,016.
  struct Row {
    size_t bytes;
    size_t captured;
  } rows[] = {
      {CAPTURE_MAX - 1, CAPTURE_MAX - 1},
      {CAPTURE_MAX, CAPTURE_MAX},         // exactly the cap: whole
      {CAPTURE_MAX + 1, 128 * 2047},      // the piece that crosses it is dropped whole
      {1 << 20, 128 * 2047},              // the rest is never read
  };
  for (const Row &r : rows) {
    std::string tool = d.script("big" + std::to_string(r.bytes),
                                "head -c " + std::to_string(r.bytes) + " /dev/zero | tr '\\000' a\n");
    Ran got = run(tool);
    EXPECT_EQ(got.result, RUN_ANSWERED) << r.bytes;
    EXPECT_EQ(got.text.size(), r.captured) << r.bytes;
    EXPECT_EQ(got.text.find_first_not_of('a'), std::string::npos) << r.bytes;
  }
  // Lines: 256 lines of 1023 bytes and an LF fill the cap exactly; the final
  // LF is trimmed.
  std::string tool = d.script("lines", "i=0; line=$(head -c 1023 /dev/zero | tr '\\000' b)\n"
                                       "while [ $i -lt 256 ]; do echo \"$line\"; i=$((i+1)); done\n"
                                       "echo '{\"late\":1}'\n");
  Ran got = run(tool);
  EXPECT_EQ(got.result, RUN_ANSWERED);
  EXPECT_EQ(got.text.size(), CAPTURE_MAX - 1);
  EXPECT_EQ(got.text.find('{'), std::string::npos) << "output beyond the cap was kept";
}
