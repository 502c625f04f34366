// argecho: a stand-in tool for the Windows tests. Prints its arguments as one
// JSON line, {"argv":[...]}, so a test sees exactly what arrived through
// cmd.exe, and ends with the exit code given after "--exit" (default 0).
// "--err TEXT" writes TEXT to standard error as well.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  int code = 0;
  fputs("{\"argv\":[", stdout);
  for (int i = 1; i < argc; i++) {
    if (i > 1) fputc(',', stdout);
    fputc('"', stdout);
    for (const char *p = argv[i]; *p; p++) {
      if (*p == '"' || *p == '\\') fputc('\\', stdout);
      fputc(*p, stdout);
    }
    fputc('"', stdout);
    if (!strcmp(argv[i], "--exit") && i + 1 < argc) code = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--err") && i + 1 < argc) fprintf(stderr, "%s\n", argv[i + 1]);
  }
  fputs("]}\n", stdout);
  return code;
}
