// bare-spawn PROGRAM [ARG...]: starts the program directly (no shell), its
// standard output into a pipe and its standard error to /dev/null, reads the
// output to the end and waits for it; nothing else. scripts/bench measures it
// beside a status answer: it is what any program pays that runs the login CLI
// and reads its answer, before doing anything of its own. It uses only the C
// library, so it links wherever the program does.
#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: bare-spawn PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int failed = posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (failed) return 1;
  char piece[2048];
  while (read(out[0], piece, sizeof piece) > 0) {
  }
  int status;
  return waitpid(pid, &status, 0) == pid ? 0 : 1;
}
