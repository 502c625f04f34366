// The Windows command lines, built here as on Windows: what the C runtime
// and cmd.exe read back from them (win_cmdline_reference.h). The Windows
// tests run the same lines under Wine, end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win_cmdline.h"
#include "win_cmdline_reference.h"

namespace {

const char CMD_EXE[] = "C:\\Windows\\system32\\cmd.exe";

// One argument as put_crt_arg or put_batch_arg writes it; "<refused>"
// when put_batch_arg will not.
std::string crt_piece(const std::string &arg) {
  static CmdLine l;
  cmdline_start(&l);
  put_crt_arg(&l, arg.c_str());
  EXPECT_TRUE(l.ok);
  return l.text;
}

std::string batch_piece(const std::string &arg) {
  static CmdLine l;
  cmdline_start(&l);
  if (!put_batch_arg(&l, arg.c_str())) return l.len == 0 ? "<refused>" : "<refused, but wrote>";
  EXPECT_TRUE(l.ok);
  return l.text;
}

std::vector<const char *> vec(const std::vector<std::string> &words) {
  std::vector<const char *> v;
  for (const std::string &w : words) v.push_back(w.c_str());
  v.push_back(nullptr);
  return v;
}

// Arguments that every quoting rule has to get right.
const std::vector<std::string> HARD = {
    "", " ", "a b", "\t", "a\tb", "line\nfeed", "v\vt", "\"", "\"\"", "a\"b", "\\", "\\\\", "a\\", "a\\\\",
    "a\\\"b", "\\\\\"", "\\\"\\", "C:\\Program Files\\", "\\\\server\\share\\", "& | < > ^ ( )", "%PATH%",
    "100%", "%", "%%", "%cd:~,%", "!PATH!", "^^", "x\"&calc&\"y", "a=b,c;d", "\xc3\xa9\xe6\x97\xa5",
    "\xff\xfe", "--name", "-", "#$*+-./:?@_", "a  b", " lead", "trail ", "\"quoted arg\""};

}  // namespace

TEST(CrtArg, QuotesOnlyWhatTheRuntimeWouldSplit) {
  struct Row {
    std::string arg, line;
  } rows[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {"\"", "\"\\\"\""},
      {"a\\", "a\\"},                              // no quote: backslashes stay single
      {"a b\\", "\"a b\\\\\""},                    // before the closing quote: doubled
      {"a\\\"b", "\"a\\\\\\\"b\""},                // before a quote: doubled, and one more
      {"C:\\x\\y", "C:\\x\\y"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"%PATH%&(x)^", "%PATH%&(x)^"},              // nothing here is special to the runtime
      {"\xc3\xa9\xe6\x97\xa5", "\xc3\xa9\xe6\x97\xa5"},
  };
  for (const Row &r : rows) EXPECT_EQ(crt_piece(r.arg), r.line) << r.arg;
}

// Every hard argument, in one line and one by one, comes back whole from
// the runtime's reading, and no line holds the pair the runtimes read apart.
TEST(ProgramLine, TheRuntimeReadsTheArgumentsBack) {
  static CmdLine l;
  std::vector<std::string> argv = {"C:\\tools dir\\argecho.exe"};
  argv.insert(argv.end(), HARD.begin(), HARD.end());
  cmdline_start(&l);
  ASSERT_EQ(program_line(&l, vec(argv).data()), 1);
  EXPECT_EQ(crt_split(l.text), argv);
  EXPECT_TRUE(crt_pair_free(l.text)) << l.text;
  for (const std::string &a : HARD) {
    cmdline_start(&l);
    ASSERT_EQ(program_line(&l, vec({"p", a, a}).data()), 1) << a;
    EXPECT_EQ(crt_split(l.text), (std::vector<std::string>{"p", a, a})) << l.text;
    EXPECT_TRUE(crt_pair_free(l.text)) << l.text;
  }
}

TEST(ProgramLine, RefusesWhatItCannotWriteWhole) {
  static CmdLine l;
  cmdline_start(&l);
  EXPECT_EQ(program_line(&l, vec({"a\"b", "x"}).data()), 0) << "argv[0] cannot hold a quote";
  // A line one byte too long is refused whole, never cut.
  const size_t room = CMDLINE_SIZE - 1 - 4;  // the quoted name "p" and a blank
  for (size_t n : {room - 1, room, room + 1}) {
    cmdline_start(&l);
    std::string big(n, 'x');
    int ok = program_line(&l, vec({"p", big}).data());
    EXPECT_EQ(ok, n <= room ? 1 : 0) << n;
    EXPECT_EQ(l.ok, ok) << n;
    if (ok) {
      EXPECT_EQ(l.len, n + 4) << n;
    }
  }
}

TEST(BatchArg, QuotesAllButThePlainAndKeepsPercentFromExpanding) {
  struct Row {
    std::string arg, line;
  } rows[] = {
      {"abc", "abc"},
      {"--name", "--name"},
      {"C:\\x\\y.json", "C:\\x\\y.json"},
      {"#$*+-./:?@_", "#$*+-./:?@_"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a&b|c", "\"a&b|c\""},
      {"<>^()", "\"<>^()\""},
      {"a,b;c=d", "\"a,b;c=d\""},
      {"!x!", "\"!x!\""},
      {"a\\", "\"a\\\\\""},                           // the closing quote's backslashes doubled
      {"a b\\\\", "\"a b\\\\\\\\\""},
      {"100%", "\"100%%cd:~,%\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
      {"\"", "<refused>"},
      {"a\"&calc&\"b", "<refused>"},
      {"line\nfeed", "<refused>"},
      {"cr\rhere", "<refused>"},
  };
  for (const Row &r : rows) EXPECT_EQ(batch_piece(r.arg), r.line) << r.arg;
}

TEST(BatchLine, WholeLine) {
  static CmdLine l;
  cmdline_start(&l);
  ASSERT_EQ(batch_line(&l, CMD_EXE, "C:\\R&D 100%\\vg.cmd", vec({"vg", "--name", "a b", "x&y"}).data()), 1);
  EXPECT_STREQ(l.text,
               "\"C:\\Windows\\system32\\cmd.exe\" /d /e:on /v:off /s /c "
               "\"\"C:\\R&D 100%%cd:~,%\\vg.cmd\" --name \"a b\" \"x&y\"\"");
}

// cmd.exe finds no special byte outside quotes and no variable to expand,
// and the runtime's reading of what cmd.exe runs gives every argument back.
TEST(BatchLine, CmdExeAndTheRuntimeReadTheArgumentsBack) {
  static CmdLine l;
  std::vector<std::string> ok_args;
  for (const std::string &a : HARD)
    if (a.find_first_of("\"\r\n") == std::string::npos) ok_args.push_back(a);
  const std::string path = "C:\\R&D (x) ^ 50% !x! ;,=\\vg-echo.cmd";
  std::vector<std::string> argv = {"vg-echo"};
  argv.insert(argv.end(), ok_args.begin(), ok_args.end());
  cmdline_start(&l);
  ASSERT_EQ(batch_line(&l, CMD_EXE, path.c_str(), vec(argv).data()), 1);
  EXPECT_EQ(batch_line_fault(l.text, CMD_EXE, path, ok_args), "") << l.text;
  for (const std::string &a : ok_args) {
    cmdline_start(&l);
    ASSERT_EQ(batch_line(&l, CMD_EXE, "C:\\t\\a.bat", vec({"a", a}).data()), 1) << a;
    EXPECT_EQ(batch_line_fault(l.text, CMD_EXE, "C:\\t\\a.bat", {a}), "") << l.text;
  }
}

TEST(BatchLine, RefusesWhatCannotArriveUnchanged) {
  static CmdLine l;
  struct Row {
    const char *why, *path;
    std::vector<std::string> argv;
  } rows[] = {
      {"a quote in an argument", "C:\\t\\a.cmd", {"a", "ok", "x\"y"}},
      {"a line feed in an argument", "C:\\t\\a.cmd", {"a", "x\ny"}},
      {"a carriage return in an argument", "C:\\t\\a.cmd", {"a", "x\ry"}},
      {"a quote in the path", "C:\\t\\\"a.cmd", {"a"}},
      {"a line break in the path", "C:\\t\\a\n&calc.cmd", {"a"}},
      {"a path ending in a backslash", "C:\\t\\a.cmd\\", {"a"}},
      {"a line too long", "C:\\t\\a.cmd", {"a", std::string(CMDLINE_SIZE, 'x')}},
  };
  for (const Row &r : rows) {
    cmdline_start(&l);
    EXPECT_EQ(batch_line(&l, CMD_EXE, r.path, vec(r.argv).data()), 0) << r.why;
  }
}

TEST(IsBatch, ByExtensionAsWindowsOpensIt) {
  struct Row {
    const char *path;
    int batch;
  } rows[] = {
      {"a.bat", 1},   {"A.CMD", 1},    {"C:\\x\\a.Cmd", 1}, {"a.cmd.", 1},  {"a.bat . .", 1}, {".bat", 1},
      {"a.exe", 0},   {"bat", 0},      {"a.batx", 0},       {"a.bat\\", 0}, {"a.bat.exe", 0}, {"", 0},
      {"a.cm d", 0},  {"...", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(is_batch(r.path), r.batch) << r.path;
}
