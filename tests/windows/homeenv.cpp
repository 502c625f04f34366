// homeenv PROGRAM [ARGS...]: runs PROGRAM with the home variables the test
// asked for, as a Windows web front would pass them.
//
// Wine overwrites USERPROFILE, HOMEDRIVE and HOMEPATH with its own profile
// when it starts a program from Linux, so a test cannot hand them over
// directly. tests/windows/cgi-runner passes each one the test set as
// VG_WINE_<name>; here each given one is set (an empty value included) and
// each one not given is removed, and PROGRAM runs with that environment,
// this process's standard handles, and its exit code passed back.
// A PROGRAM given as a Linux path (/...) is taken on Wine's drive Z:.
// Everything goes through the UTF-16 calls, so no text depends on a code page.
#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>
#include <shellapi.h>

namespace {

// One argument quoted for the C runtime's command-line parser: backslashes
// are literal except before a double quote, where they must be doubled.
void append_arg(std::wstring &line, const wchar_t *arg) {
  if (!line.empty()) line += L' ';
  if (arg[0] && !wcspbrk(arg, L" \t\n\v\"")) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (const wchar_t *p = arg;; p++) {
    if (*p == L'\\') {
      slashes++;
      continue;
    }
    if (*p == L'\0') {
      line.append(slashes * 2, L'\\');
      break;
    }
    line.append(*p == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += *p;
  }
  line += L'"';
}

std::wstring windows_path(const wchar_t *path) {
  std::wstring s = path;
  if (s.empty() || s[0] != L'/') return s;
  for (wchar_t &c : s)
    if (c == L'/') c = L'\\';
  return L"Z:" + s;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    fprintf(stderr, "usage: homeenv PROGRAM [ARGS...]\n");
    return 2;
  }
  for (const wchar_t *name : {L"USERPROFILE", L"HOMEDRIVE", L"HOMEPATH"}) {
    std::wstring carrier = std::wstring(L"VG_WINE_") + name;
    static wchar_t value[32767];
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(carrier.c_str(), value, 32767);
    int given = n < 32767 && (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND);
    SetEnvironmentVariableW(name, given ? value : nullptr);
    SetEnvironmentVariableW(carrier.c_str(), nullptr);
  }

  std::wstring program = windows_path(argv[1]);
  std::wstring line;
  append_arg(line, program.c_str());
  for (int i = 2; i < argc; i++) append_arg(line, argv[i]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  // Wine fails a process creation now and then (one in several thousand) with
  // ERROR_INTERNAL_ERROR before the new process runs anything (start_loop.cpp
  // shows it alone). This start stands for the web front's, not the
  // program's, so it gets one more attempt after that error, said on
  // standard error.
  PROCESS_INFORMATION pi;
  for (int attempt = 0;; attempt++) {
    if (CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) break;
    DWORD err = GetLastError();
    if (err != ERROR_INTERNAL_ERROR || attempt == 1) {
      fprintf(stderr, "homeenv: cannot start the program (error %lu)\n", err);
      return 126;
    }
    fprintf(stderr, "homeenv: Wine failed to start the program (error %lu); starting it again\n", err);
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return (int)code;
}
