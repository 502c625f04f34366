// argecho: a stand-in tool for the Windows tests. Prints its arguments as one
// JSON line, {"argv":[...]}, in UTF-8, so a test sees exactly what arrived,
// and ends with the exit code given after "--exit" (default 0). "--err TEXT"
// writes TEXT to standard error as well.
//
// The arguments are those the C runtime split from the command line; with
// ARGECHO_SPLIT set, those CommandLineToArgvW splits from it instead, so a
// test can hold the command line to both readings.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include <windows.h>
#include <shellapi.h>

namespace {

std::string utf8(const wchar_t *s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? (size_t)n : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::string json_quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (_wgetenv(L"ARGECHO_SPLIT")) argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int code = 0;
  std::string line = "{\"argv\":[";
  for (int i = 1; i < argc; i++) {
    if (i > 1) line += ',';
    line += json_quote(utf8(argv[i]));
    if (!wcscmp(argv[i], L"--exit") && i + 1 < argc) code = _wtoi(argv[i + 1]);
    if (!wcscmp(argv[i], L"--err") && i + 1 < argc) fprintf(stderr, "%s\n", utf8(argv[i + 1]).c_str());
  }
  line += "]}\n";
  fwrite(line.data(), 1, line.size(), stdout);
  return code;
}
