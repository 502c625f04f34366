// The tool runner: quoting, argument strings, running tiny scripts through
// the shell and picking the answer line out of their output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch.h"
#include "tools/tools.h"

namespace {

struct Ran {
  int result;
  std::string text;
  bool touched;  // data was allocated
};

Ran run(const char *bin, const char *args) {
  Buf out = {nullptr, 0, 0};
  Ran r;
  r.result = run_capture(bin, args, &out);
  r.text = std::string(buf_text(&out), out.len);
  r.touched = out.data != nullptr;
  buf_free(&out);
  return r;
}

Ran run(const std::string &bin, const char *args = "") { return run(bin.c_str(), args); }

// What the capture holds when the output is read with fgets in pieces of
// 2047 bytes, each counted up to its first NUL, until the cap: the reference
// the reader must agree with, byte for byte.
std::string fgets_capture(const std::string &cmdline) {
  FILE *p = popen(cmdline.c_str(), "r");
  std::string out;
  char piece[2048];
  size_t total = 0;
  while (fgets(piece, sizeof piece, p)) {
    size_t n = strlen(piece);
    total += n;
    if (total > CAPTURE_MAX) break;
    out.append(piece, n);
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

TEST(ShellQuote, Rows) {
  const std::string a200(200, 'a');
  struct Row {
    const char *src;
    size_t size;
    std::string out;
    int whole;
  } rows[] = {
      {"abc", 16, "\"abc\"", 1},
      {nullptr, 3, "\"\"", 1},
      {"", 3, "\"\"", 1},
      {"a", 3, "\"\"", 0},
      {"a\"b", 16, "\"a\\\"b\"", 1},
      {"\\$`", 16, "\"\\\\\\$\\`\"", 1},       // each shell-active byte escaped
      {"$HOME `id` $(id)", 64, "\"\\$HOME \\`id\\` \\$(id)\"", 1},
      {"it's ~ * \x80\xff", 32, "\"it's ~ * \x80\xff\"", 1},  // inert inside double quotes
      {"abc", 6, "\"abc\"", 1},                 // exact fit
      {"abc", 5, "\"ab\"", 0},
      {"ab\"", 7, "\"ab\\\"\"", 1},
      {"ab\"c", 7, "\"ab\\\"\"", 0},
      {"ab\"", 6, "\"ab\"", 0},                 // both bytes of an escape must fit
      {"ab$", 6, "\"ab\"", 0},
      {a200.c_str(), 192, std::string("\"").append(189, 'a').append("\""), 0},
      {a200.c_str(), 512, "\"" + a200 + "\"", 1},
  };
  for (const Row &r : rows) {
    char dst[600];
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(shell_quote_into(r.src, dst, r.size), r.whole) << (r.src ? r.src : "(null)") << " in " << r.size;
    EXPECT_EQ(std::string(dst), r.out) << (r.src ? r.src : "(null)") << " in " << r.size;
    EXPECT_LT(strlen(dst), r.size);
  }
}

TEST(CliArgs, Rows) {
  const std::string n64(64, 'n');
  const std::string n150(150, 'n');
  const std::string n200(200, 'n');
  struct Row {
    const char *verb;
    int force;
    std::string name;
    int whole;
    std::string out;  // checked only when whole
  } rows[] = {
      {"--start", 0, "", 1, "--start"},
      {"--start", 1, "", 1, "--start --force"},
      {"--start", 1, "copilot", 1, "--start --force --name \"copilot\""},
      {"--poll", 0, "copilot", 1, "--poll --name \"copilot\""},
      {"--cancel", 0, "a.b-c_d", 1, "--cancel --name \"a.b-c_d\""},
      {"--start", 1, n64, 1, "--start --force --name \"" + n64 + "\""},
      {"--poll", 0, "a\"$b", 1, "--poll --name \"a\\\"\\$b\""},
      {"--start", 1, n150, 0, ""},  // the whole string would pass 159 bytes
      {"--poll", 0, n200, 0, ""},   // the quoted name alone is cut
  };
  for (const Row &r : rows) {
    char out[ARGS_SIZE];
    EXPECT_EQ(cli_args(out, r.name.c_str(), r.force, r.verb), r.whole) << r.verb << " " << r.name;
    EXPECT_LT(strlen(out), ARGS_SIZE);
    if (r.whole) {
      EXPECT_EQ(std::string(out), r.out);
    }
  }
  char out[ARGS_SIZE];
  ASSERT_EQ(cli_args(out, n64.c_str(), 1, "--start"), 1);
  EXPECT_EQ(strlen(out), 89u);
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
    Buf b = {nullptr, 0, 0};
    buf_add(&b, r.capture, strlen(r.capture));
    char *p = last_json_line(&b);
    if (r.at < 0)
      EXPECT_EQ(p, nullptr) << r.capture;
    else
      EXPECT_EQ(p, b.data + r.at) << r.capture;
    buf_free(&b);
  }
  Buf never = {nullptr, 0, 0};
  EXPECT_EQ(last_json_line(&never), nullptr);
}

TEST(BinAvailable, PathsAndSearch) {
  ScratchDir d;
  EnvGuard env;
  std::string tool = d.script("bin/tool", "exit 0\n");
  d.write("bin/plain", "not executable", 0644);
  d.mkdir("bin/dir-tool");
  d.script("bin/back\\slash", "exit 0\n");
  path_with(env, d / "bin");
  struct Row {
    std::string name;
    int expect;
  } rows[] = {
      {tool, 1},
      {d / "bin/plain", 1},       // a path only has to name a file
      {d / "bin/dir-tool", 0},
      {d / "bin/missing", 0},
      {"tool", 1},
      {"plain", 0},               // searched names must be executable
      {"dir-tool", 0},
      {"missing-tool", 0},
      {"back\\slash", 1},         // a backslash is no separator here
      {"sh", 1},
      {"", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(bin_available(r.name.c_str()), r.expect) << r.name;
  EXPECT_EQ(bin_available(nullptr), 0);
  // PATH entries are tried in order; an empty one is the working directory.
  env.set("PATH", "/nonexistent:" + d.path());
  EXPECT_EQ(bin_available("tool"), 0);
  env.set("PATH", "/nonexistent:" + d / "bin");
  EXPECT_EQ(bin_available("tool"), 1);
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(d / "bin");
  env.set("PATH", "/nonexistent:");
  EXPECT_EQ(bin_available("tool"), 1);
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(bin_available("tool"), 0);
  std::filesystem::current_path(cwd);
  // Without PATH the search goes where the shell's would: the system's
  // default path, which holds sh but not the scratch folder.
  env.unset("PATH");
  EXPECT_EQ(bin_available("tool"), 0);
  EXPECT_EQ(bin_available("sh"), 1);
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
      {"printf 'hello\\n{\"a\":1}\\r\\n\\n \\t\\v\\f'\n", RUN_RAN, "hello\n{\"a\":1}"},
      {"echo noise >&2; echo out\n", RUN_RAN, "out"},  // standard error is discarded
      {"printf ' \\n\\t'\n", RUN_RAN, ""},
      {"exit 0\n", RUN_RAN, ""},
      {"echo x; exit 3\n", RUN_RAN, "x"},
      {"echo '{\"ok\":true}'; exit 127\n", RUN_NOT_FOUND, "{\"ok\":true}"},  // capture kept
      {"echo gone; kill -9 $$\n", RUN_RAN, "gone"},
      {"printf 'ab\\000cd\\nef'\n", RUN_RAN, "abef"},  // a NUL ends its piece
      {"printf '  lead\\n'\n", RUN_RAN, "  lead"},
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
  EXPECT_EQ(run(tool, "").text, "0");
  EXPECT_EQ(run(tool, "--poll --name \"wo rk\"").text, "3\n[--poll]\n[--name]\n[wo rk]");
  char args[ARGS_SIZE];
  ASSERT_EQ(cli_args(args, "a\"$HOME`x`\\", 1, "--start"), 1);
  EXPECT_EQ(run(tool, args).text, "4\n[--start]\n[--force]\n[--name]\n[a\"$HOME`x`\\]");
}

TEST(RunCapture, FindsABareNameOnThePath) {
  ScratchDir d;
  EnvGuard env;
  d.script("bin/fake-login", "echo '{\"found\":1}'\n");
  path_with(env, d / "bin");
  Ran got = run("fake-login", "--status");
  EXPECT_EQ(got.result, RUN_RAN);
  EXPECT_EQ(got.text, "{\"found\":1}");
}

TEST(RunCapture, CommandNameWithShellBytesStillRuns) {
  ScratchDir d;
  // Were any of these expanded, the shell would look for another path and
  // answer 127.
  std::string tool = d.script("we $HOME \"q\" `x` $(id) \\ 'z'/tool", "echo ran \"$1\"\n");
  Ran got = run(tool, "--status");
  EXPECT_EQ(got.result, RUN_RAN);
  EXPECT_EQ(got.text, "ran --status");
}

TEST(RunCapture, AnOverlongCommandLineIsNotRun) {
  ScratchDir d;
  std::string marker = d / "ran";
  std::string tool = d.script("tool", "touch '" + marker + "'\n");
  std::string args(CMDLINE_SIZE, 'a');
  Ran got = run(tool, args.c_str());
  EXPECT_EQ(got.result, RUN_NOT_FOUND);
  EXPECT_FALSE(path_exists(marker)) << "a cut command line was run";
  EXPECT_EQ(run(tool, "short").result, RUN_RAN);
  EXPECT_TRUE(path_exists(marker));

  // At the edge: the quoted name, a blank, the arguments and " 2>/dev/null"
  // make the line; one of CMDLINE_SIZE - 1 characters runs.
  size_t room = CMDLINE_SIZE - 1 - (tool.size() + 2) - 1 - strlen(" 2>/dev/null");
  std::string fits(room, 'a'), over(room + 1, 'a');
  EXPECT_EQ(run(tool, fits.c_str()).result, RUN_RAN);
  EXPECT_EQ(run(tool, over.c_str()).result, RUN_NOT_FOUND);
}

TEST(RunCapture, PiecesAreThoseOfFgets) {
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
    EXPECT_EQ(got.result, RUN_RAN) << i;
    EXPECT_EQ(got.text, fgets_capture("'" + tool + "'")) << "output " << i << " of " << outputs[i].size() << " bytes";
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
    EXPECT_EQ(got.result, RUN_RAN) << r.bytes;
    EXPECT_EQ(got.text.size(), r.captured) << r.bytes;
    EXPECT_EQ(got.text.find_first_not_of('a'), std::string::npos) << r.bytes;
  }
  // Lines: 256 lines of 1023 bytes and an LF fill the cap exactly; the final
  // LF is trimmed.
  std::string tool = d.script("lines", "i=0; line=$(head -c 1023 /dev/zero | tr '\\000' b)\n"
                                       "while [ $i -lt 256 ]; do echo \"$line\"; i=$((i+1)); done\n"
                                       "echo '{\"late\":1}'\n");
  Ran got = run(tool);
  EXPECT_EQ(got.result, RUN_RAN);
  EXPECT_EQ(got.text.size(), CAPTURE_MAX - 1);
  EXPECT_EQ(got.text.find('{'), std::string::npos) << "output beyond the cap was kept";
}
