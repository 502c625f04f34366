// bare-popen COMMAND-LINE: runs the command line through the shell, reads its
// output to the end and waits for it; nothing else. scripts/bench measures it
// beside a status answer: it is what any program pays that runs the login CLI
// through the shell and reads its answer, before doing anything of its own.
// It uses only the C library, so it links wherever the program does.
#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: bare-popen COMMAND-LINE\n", stderr);
    return 2;
  }
  FILE *out = popen(argv[1], "r");
  if (!out) return 1;
  char piece[2048];
  while (fgets(piece, sizeof piece, out)) {
  }
  return pclose(out) == -1 ? 1 : 0;
}
