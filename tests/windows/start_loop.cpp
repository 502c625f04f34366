// start-loop: the smallest program that shows Wine failing to start a
// process now and then. It starts PROGRAM (argecho.exe will do) COUNT times
// in a row, as a web front starts a CGI program: its output into a pipe,
// read to the end, then waited for. Every failed start and every run that
// printed nothing is reported with its number and the system's error; the
// last line gives the totals. Exit code 0 when every run started and
// printed, 1 otherwise.
//
//   wine start-loop.exe 20000 argecho.exe
//
// Under Wine 8 a start now and then (one in several thousand) fails with
// ERROR_INTERNAL_ERROR (1359), and the new process's loader reports an
// assertion in glibc's _dl_fini on the way out: the process died in its own
// start-up, before anything of the program it was to run. Nothing of
// vellumgate is involved here.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

// One run: 1 when it started and printed, 0 when not (reported).
int run_once(int i, const char *program) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    printf("run %d: no pipe, error %lu\n", i, GetLastError());
    return 0;
  }
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = w;
  std::string line = std::string("\"") + program + "\"";
  PROCESS_INFORMATION pi;
  BOOL started =
      CreateProcessA(program, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(w);
  if (!started) {
    printf("run %d: CreateProcess failed, error %lu\n", i, err);
    CloseHandle(r);
    return 0;
  }
  char piece[512];
  DWORD n, total = 0;
  while (ReadFile(r, piece, sizeof piece, &n, nullptr) && n) total += n;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(r);
  if (total == 0) printf("run %d: started, printed nothing, exit code %lu\n", i, code);
  return total > 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || atoi(argv[1]) <= 0) {
    fprintf(stderr, "usage: start-loop COUNT PROGRAM\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);  // a report must not wait in a buffer
  int count = atoi(argv[1]), missed = 0;
  for (int i = 0; i < count; i++) missed += !run_once(i, argv[2]);
  printf("%d runs, %d missed\n", count, missed);
  return missed ? 1 : 0;
}
