// platform_posix.cpp: the platform layer on Linux and other POSIX systems.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <langinfo.h>
#include <locale.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

size_t plat_dir_len(const char *path) {
  if (!path) return 0;
  const char *slash = strrchr(path, '/');
  return slash ? (size_t)(slash - path) + 1 : 0;
}

int plat_name_is_path(const char *name) { return name && strchr(name, '/') != nullptr; }

int plat_home_dir(char *out, size_t size) {
  out[0] = '\0';
  const char *home = getenv("HOME");
  if (!home || !home[0]) return 0;
  size_t n = strlen(home);
  if (n > 511 || n + 1 > size) return 0;
  memcpy(out, home, n + 1);
  return 1;
}

int plat_env_open(PlatEnv *env) {
  size_t n = 0;
  while (environ[n]) n++;
  env->vars = environ;
  env->count = n;
  env->impl = nullptr;
  return 1;
}

void plat_env_close(PlatEnv *env) {
  env->vars = nullptr;
  env->count = 0;
}

int plat_file_exists(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

// Older C library headers lack the name; the kernel has had the call since
// Linux 5.14 and answers EINVAL before that, which changes nothing.
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

void plat_prefault(char *block, size_t size) {
#ifdef MADV_POPULATE_WRITE
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t first = ((uintptr_t)block + page - 1) & ~(page - 1);
  uintptr_t last = ((uintptr_t)block + size) & ~(page - 1);
  if (last > first) madvise((void *)first, last - first, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

static int file_fd(const PlatFile *file) { return (int)(intptr_t)file->impl; }

int plat_open_regular(PlatFile *file, const char *path, int64_t max_size) {
  // O_NONBLOCK so that opening a FIFO with no writer returns at once; the
  // descriptor is checked before a single byte is read. On a regular file
  // the flag changes nothing.
  // openat: musl's open follows O_CLOEXEC with a needless fcntl of its own.
  int fd = openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || (int64_t)st.st_size > max_size) {
    close(fd);
    return 0;
  }
  file->impl = (void *)(intptr_t)fd;
  file->size = (int64_t)st.st_size;
  return 1;
}

int plat_read_all(PlatFile *file, char *dst) {
  // One read as a rule; the loop only serves a file system that hands the
  // content out in parts.
  int fd = file_fd(file);
  size_t size = (size_t)file->size, got = 0;
  int blocking = 0;
  while (got < size) {
    ssize_t n = read(fd, dst + got, size - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && !blocking) {
      blocking = 1;  // a file system that honours the flag after all
      if (fcntl(fd, F_SETFL, 0) == -1) return 0;
    } else {
      return 0;
    }
  }
  return 1;
}

void plat_close_file(PlatFile *file) { close(file_fd(file)); }

// ---- Directory listing ------------------------------------------------------

static DIR *listing_dir(const PlatListing *list) { return (DIR *)list->impl; }

int plat_list_dir(PlatListing *list, const char *dir) {
  DIR *d = opendir(dir);
  list->impl = d;
  if (!d && errno == ENOMEM) note_no_memory();
  return d != nullptr;
}

// A directory, links followed; the entry's type saves the stat where the
// file system reports one.
static int entry_is_dir(DIR *d, const struct dirent *e) {
#ifdef _DIRENT_HAVE_D_TYPE
  if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return e->d_type == DT_DIR;
#endif
  struct stat st;
  return fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

int plat_list_next(PlatListing *list, PlatEntry *entry) {
  DIR *d = listing_dir(list);
  if (!d) return 0;
  while (const struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    entry->name = e->d_name;
    entry->is_dir = entry_is_dir(d, e);
    return 1;
  }
  return 0;
}

void plat_list_close(PlatListing *list) {
  if (listing_dir(list)) closedir(listing_dir(list));
  list->impl = nullptr;
}

// ---- Running a tool ---------------------------------------------------------

// Copies `path` (length `n`) into `found` when it fits whole; 0 when not.
static int give_found(const char *path, size_t n, char *found, size_t size) {
  if (!found) return 1;
  if (n + 1 > size) return 0;
  memcpy(found, path, n + 1);
  return 1;
}

int plat_search_path(const char *name, char *found, size_t size) {
  if (found && size) found[0] = '\0';
  if (!name || !name[0]) return 0;
  // Without PATH, search where the shell and execvp would: the system's
  // default path, so that what is reported matches what would run.
  char fallback[1024];
  const char *path = getenv("PATH");
  if (!path) {
    size_t n = confstr(_CS_PATH, fallback, sizeof fallback);
    if (n == 0 || n > sizeof fallback) return 0;
    path = fallback;
  }
  size_t name_len = strlen(name);
  for (const char *p = path;;) {
    const char *colon = strchr(p, ':');
    size_t dir_len = colon ? (size_t)(colon - p) : strlen(p);
    char full[4096];
    int n;
    if (dir_len == 0)  // an empty entry is the working directory
      n = snprintf(full, sizeof full, "%s", name);
    else
      n = snprintf(full, sizeof full, "%.*s/%s", (int)dir_len, p, name);
    if (n > 0 && (size_t)n < sizeof full && (size_t)n >= name_len) {
      struct stat st;
      if (stat(full, &st) == 0 && S_ISREG(st.st_mode) && access(full, X_OK) == 0)
        return give_found(full, (size_t)n, found, size);
    }
    if (!colon) return 0;
    p = colon + 1;
  }
}

int64_t plat_clock_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The group of the tool now running, for the signal handler: 0 when none.
static volatile sig_atomic_t running_group = 0;

// The web front ends the program with one of these when its client has
// gone or its own time limit has passed. The tool's group goes first, then
// the program dies of the same signal, as it would have without us.
static void end_tool_then_die(int sig) {
  pid_t group = (pid_t)running_group;
  if (group > 0) {
    kill(-group, SIGKILL);
    waitpid(group, nullptr, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Every signal that ends a program by default and reports no fault of the
// program itself: whoever sends one means the program to end, and a tool's
// group must not outlive it.
static const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,
                                     SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

// The first interrupt since plat_catch_interrupts; 0 while none came.
static volatile sig_atomic_t interrupt_noted = 0;

// An interrupt the operator's command tidies up after: the tool's group
// goes at once (plat_proc_finish reaps it), and the signal is noted.
static void note_interrupt(int sig) {
  if (!interrupt_noted) interrupt_noted = sig;
  pid_t group = (pid_t)running_group;
  if (group > 0) kill(-group, SIGKILL);
}

// Catches each of the `count` signals `sigs` with `handler`, every signal
// blocked while it runs; but a signal the web front ignored stays ignored,
// and one the operator's command already catches stays with note_interrupt.
static void catch_signals(const int *sigs, size_t count, void (*handler)(int)) {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  sigfillset(&act.sa_mask);
  for (size_t i = 0; i < count; i++) {
    struct sigaction old;
    if (sigaction(sigs[i], nullptr, &old) == 0 && old.sa_handler != SIG_IGN && old.sa_handler != note_interrupt)
      sigaction(sigs[i], &act, nullptr);
  }
}

// Marks every descriptor from 3 up close-on-exec. A web front may hand us
// more than 0-2 (fcgiwrap passes its FastCGI socket as 3); a tool must not
// hold it, nor keep it open after we are gone. Our own descriptors are all
// opened close-on-exec already.
static void close_inherited_on_exec(void) {
#if defined(__linux__) && defined(SYS_close_range)
  if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  struct rlimit lim;
  long top = (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) ? (long)lim.rlim_cur : 1024;
  if (top > 65536) top = 65536;
  for (int fd = 3; fd < top; fd++) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Before every run: every descriptor beyond 0-2 kept from the tool. Once a
// process: the ending signals caught (one the web front ignores stays
// ignored), and SIGCHLD at its default, so that a tool's exit code can be
// waited for even when the web front had it ignored.
static void prepare_for_tools(void) {
  close_inherited_on_exec();
  static int prepared = 0;
  if (prepared) return;
  prepared = 1;
  catch_signals(ENDING_SIGNALS, sizeof ENDING_SIGNALS / sizeof *ENDING_SIGNALS, end_tool_then_die);
  signal(SIGCHLD, SIG_DFL);
}

// The child's descriptors: output to the pipe, input and errors to the
// null device. `out` is above 2, so the dup2 always clears close-on-exec.
static int child_files(posix_spawn_file_actions_t *fa, int out) {
  if (posix_spawn_file_actions_init(fa) != 0) return 0;
  if (posix_spawn_file_actions_adddup2(fa, out, STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0)
    return 1;
  posix_spawn_file_actions_destroy(fa);
  return 0;
}

// A group of its own, every signal at its default, nothing blocked.
static int child_attributes(posix_spawnattr_t *attr) {
  if (posix_spawnattr_init(attr) != 0) return 0;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (posix_spawnattr_setflags(attr, flags) == 0 && posix_spawnattr_setpgroup(attr, 0) == 0 &&
      posix_spawnattr_setsigdefault(attr, &all) == 0 && posix_spawnattr_setsigmask(attr, &none) == 0)
    return 1;
  posix_spawnattr_destroy(attr);
  return 0;
}

inline constexpr int ARGV_MAX = 30;

// posix_spawn, and for a file the system will not run (no "#!" line) the
// same file through /bin/sh, as execvp and the shell do. Returns the error.
static int spawn_program(pid_t *pid, const char *path, const char *const argv[], const char *const envp[],
                         const posix_spawn_file_actions_t *fa, const posix_spawnattr_t *attr) {
  int err = posix_spawn(pid, path, fa, attr, (char *const *)argv, (char *const *)envp);
  if (err != ENOEXEC) return err;
  const char *with_sh[ARGV_MAX + 2] = {"sh", path};
  for (int i = 1; argv[i]; i++) with_sh[i + 1] = argv[i];
  return posix_spawn(pid, "/bin/sh", fa, attr, (char *const *)with_sh, (char *const *)envp);
}

static int start_result(int err) {
  if (err == 0) return PROC_STARTED;
  if (err == ENOMEM) note_no_memory();
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return PROC_NO_PROGRAM;
  if (err == EACCES || err == EPERM || err == ENOEXEC || err == ETXTBSY || err == EISDIR) return PROC_NOT_RUNNABLE;
  return PROC_FAILED;
}

// The pipe for the tool's output, both ends close-on-exec and above 2 (an
// end that landed on a closed standard descriptor would be clobbered).
static int output_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  for (int i = 0; i < 2; i++) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      close(fds[0]);
      close(fds[1]);
      return 0;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return 1;
}

static int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

static int spawn_tool(PlatProc *proc, const char *path, const char *const argv[], const char *const envp[],
                      int out) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  // The only way either set-up fails is a lack of memory.
  if (!child_files(&fa, out)) return start_result(ENOMEM);
  if (!child_attributes(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return start_result(ENOMEM);
  }
  // The ending signals wait until the group is on record, so that none can
  // end the program between the tool's start and that moment.
  sigset_t ending, old;
  sigemptyset(&ending);
  for (int sig : ENDING_SIGNALS) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &old);
  pid_t pid = -1;
  int result = start_result(spawn_program(&pid, path, argv, envp, &fa, &attr));
  if (result == PROC_STARTED) {
    proc->pid = pid;
    running_group = pid;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return result;
}

int plat_proc_start(PlatProc *proc, const char *path, const char *const argv[], const char *const envp[]) {
  proc->pid = -1;
  proc->fd = proc->pidfd = -1;
  proc->impl = nullptr;
  int argc = 0;
  while (argv[argc]) argc++;
  if (argc == 0 || argc > ARGV_MAX) return PROC_FAILED;
  prepare_for_tools();
  fflush(stdout);  // unwritten answer bytes stay ours
  int fds[2];
  if (!output_pipe(fds)) return PROC_FAILED;
  int result = spawn_tool(proc, path, argv, envp, fds[1]);
  close(fds[1]);
  if (result != PROC_STARTED) {
    close(fds[0]);
    return result;
  }
  proc->fd = fds[0];
  proc->pidfd = open_pidfd((pid_t)proc->pid);
  return PROC_STARTED;
}

// Milliseconds left until `deadline` for poll: -1 for none, at least 0.
static int poll_wait(int64_t deadline, int cap) {
  if (deadline == PLAT_NO_DEADLINE) return cap;
  int64_t left = deadline - plat_clock_ms();
  if (left < 0) left = 0;
  if (cap >= 0 && left > cap) left = cap;
  return (int)left;
}

// 1 once the tool has exited, without reaping it: its zombie keeps its
// group's number from being reused until the group has been ended.
static int tool_exited(PlatProc *proc) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, (id_t)proc->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid != 0;
}

// Without a pidfd the tool's exit is looked for between slices of waiting.
inline constexpr int EXIT_CHECK_MS = 50;

long plat_proc_read(PlatProc *proc, char *dst, size_t n, int64_t deadline) {
  for (;;) {
    struct pollfd fds[2] = {{proc->fd, POLLIN, 0}, {proc->pidfd, POLLIN, 0}};
    int count = proc->pidfd >= 0 ? 2 : 1;
    int ready = poll(fds, (nfds_t)count, poll_wait(deadline, proc->pidfd >= 0 ? -1 : EXIT_CHECK_MS));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0 && fds[0].revents) {
      ssize_t got = read(proc->fd, dst, n);
      if (got >= 0 || errno != EINTR) return (long)got;
      continue;
    }
    // Nothing to read: the output ends with the tool, whatever it left
    // behind holding the pipe.
    if ((ready > 0 && fds[1].revents) || (proc->pidfd < 0 && tool_exited(proc))) return 0;
    if (deadline != PLAT_NO_DEADLINE && plat_clock_ms() >= deadline) return PROC_TIMED_OUT;
  }
}

// Waits until the tool has exited or the deadline has passed; 1 when it
// exited.
static int wait_for_exit(PlatProc *proc, int64_t deadline) {
  for (int slice = 1;; slice = slice < EXIT_CHECK_MS ? slice * 2 : EXIT_CHECK_MS) {
    if (tool_exited(proc)) return 1;
    int wait_ms = poll_wait(deadline, proc->pidfd >= 0 ? -1 : slice);
    if (wait_ms == 0 && deadline != PLAT_NO_DEADLINE && plat_clock_ms() >= deadline) return 0;
    if (proc->pidfd >= 0) {
      struct pollfd fd = {proc->pidfd, POLLIN, 0};
      poll(&fd, 1, wait_ms);
    } else {
      struct timespec ts = {wait_ms / 1000, (long)(wait_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
}

int plat_proc_finish(PlatProc *proc, int64_t deadline) {
  VG_ASSERT(proc->pid > 0 && proc->fd >= 0);  // started, and finished once
  close(proc->fd);
  int exited = wait_for_exit(proc, deadline);
  // The group is ended while the tool's zombie still holds its number.
  kill(-(pid_t)proc->pid, SIGKILL);
  running_group = 0;
  int status = 0;
  pid_t done;
  do done = waitpid((pid_t)proc->pid, &status, 0);
  while (done < 0 && errno == EINTR);
  if (proc->pidfd >= 0) close(proc->pidfd);
  proc->pid = -1;
  proc->fd = proc->pidfd = -1;
  if (!exited) return PROC_DEADLINE;
  if (done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127) return PROC_EXIT_NOT_FOUND;
  return PROC_EXITED;
}

// ---- Standard input -----------------------------------------------------------

long plat_read_input(char *dst, size_t n) {
  ssize_t got;
  do got = read(STDIN_FILENO, dst, n);
  while (got < 0 && errno == EINTR);
  return (long)got;
}

// ---- Standard output ----------------------------------------------------------

int plat_write_pieces(const PlatPiece *pieces, int count) {
  if (fflush(stdout) != 0) return 0;
  struct iovec iov[16];
  int ok = 1;
  for (int done = 0; done < count && ok;) {
    int n = 0;
    for (; done < count && n < 16; done++)
      if (pieces[done].len) iov[n++] = {(void *)pieces[done].data, pieces[done].len};
    struct iovec *next = iov;
    while (n > 0) {
      ssize_t put = writev(STDOUT_FILENO, next, n);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = 0;
        break;
      }
      // A partial write: drop what went out and send the rest.
      size_t left = (size_t)put;
      while (n > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        next++;
        n--;
      }
      if (n > 0) {
        next->iov_base = (char *)next->iov_base + left;
        next->iov_len -= left;
      }
    }
  }
  return ok;
}

// ---- The operator's terminal --------------------------------------------------

int plat_stdout_is_terminal(void) { return isatty(STDOUT_FILENO); }

int plat_terminal_utf8(void) {
  // The environment's locale only for as long as it takes to ask it, then
  // "C" again, which every byte test in the program relies on. (newlocale
  // would leave the global one alone, but a static glibc answers its
  // question with the C locale's character set whatever the locale.)
  if (!setlocale(LC_CTYPE, "")) return 0;
  const char *set = nl_langinfo(CODESET);
  int utf8 = set && (strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "UTF8") == 0);
  setlocale(LC_CTYPE, "C");
  return utf8;
}

int plat_stdout_gone(void) {
  // No events asked for: poll reports only what has gone wrong, a pipe
  // without a reader (POLLERR), a hang-up, or no descriptor at all.
  struct pollfd out = {STDOUT_FILENO, 0, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void plat_catch_interrupts(void) {
  catch_signals(ENDING_SIGNALS, sizeof ENDING_SIGNALS / sizeof *ENDING_SIGNALS, note_interrupt);
}

int plat_interrupted(void) { return (int)interrupt_noted; }

void plat_sleep_ms(int64_t ms) {
  // The interrupts are held back from the test of the mark until pselect
  // waits, which lets them in: one that comes in between ends the wait
  // rather than being missed for its whole length.
  sigset_t held, old;
  sigemptyset(&held);
  for (int sig : ENDING_SIGNALS) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &old);
  int64_t until = plat_clock_ms() + ms;
  for (int64_t left = ms; left > 0 && !interrupt_noted; left = until - plat_clock_ms()) {
    struct timespec ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
    pselect(0, nullptr, nullptr, nullptr, &ts, &old);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

int plat_file_info(const char *path, PlatFileInfo *info) {
  memset(info, 0, sizeof *info);
  struct stat st;
  if (!path || !path[0] || stat(path, &st) != 0) return 0;
  info->is_dir = S_ISDIR(st.st_mode);
  info->executable = !info->is_dir && access(path, X_OK) == 0;
  return 1;
}

// `path` as one word for a POSIX shell: in single quotes unless it is made
// of characters no shell reads specially. 0 when it does not fit whole.
static int shell_word(const char *path, char *out, size_t size) {
  static const char PLAIN[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%";
  if (path[0] && strspn(path, PLAIN) == strlen(path)) return snprintf(out, size, "%s", path) < (int)size;
  size_t n = 0;
  out[n++] = '\'';
  for (const char *p = path; *p; p++) {
    if (n + 6 >= size) return 0;  // room for an escaped quote, the closing one and the NUL
    if (*p == '\'') n += (size_t)snprintf(out + n, size - n, "'\\''");
    else out[n++] = *p;
  }
  out[n++] = '\'';
  out[n] = '\0';
  return 1;
}

int plat_file_access(const char *path, PlatAccess *access) {
  memset(access, 0, sizeof *access);
  struct stat st;
  if (!path || !path[0] || stat(path, &st) != 0) {
    snprintf(access->found, sizeof access->found, "cannot be looked at: %s", strerror(path ? errno : EINVAL));
    return 0;
  }
  unsigned mode = (unsigned)(st.st_mode & 07777);
  access->known = 1;
  access->others_write = (mode & 022) != 0;
  access->others_read = (mode & 004) != 0;
  snprintf(access->found, sizeof access->found, "mode %04o, owner uid %lld%s, group gid %lld%s%s%s", mode,
           (long long)st.st_uid, st.st_uid == geteuid() ? " (you)" : "", (long long)st.st_gid,
           (mode & 020) ? "; its group may write it" : "", (mode & 002) ? "; everyone may write it" : "",
           (mode & 004) ? "; everyone may read it" : "");
  static const char OWNERS[] = "; owned by root and the web server's group, or by the web server's user";
  char word[sizeof access->mend - 128];
  // "--": a path that begins with "-" is no option.
  if (shell_word(path, word, sizeof word))
    snprintf(access->mend, sizeof access->mend, "chmod g-w,o-rwx %s%s%s", path[0] == '-' ? "-- " : "", word, OWNERS);
  else
    snprintf(access->mend, sizeof access->mend, "chmod g-w,o-rwx on it (its path is too long to show here)%s",
             OWNERS);
  return 1;
}

// ---- Odds and ends ----------------------------------------------------------

int64_t plat_now(void) { return (int64_t)time(nullptr); }

int plat_prefix_nocase(const char *s, const char *prefix, size_t n) {
  return strncasecmp(s, prefix, n) == 0;
}

// ---- The audit trail's outlets -------------------------------------------------

void plat_system_log(int severity, const char *line) {
  // openlog without LOG_NDELAY only records the ident: the one syslog call
  // connects and sends. Neither LOG_CONS nor LOG_PERROR: a log that is down
  // must not put the line on a console or on standard error.
  openlog("vellumgate", LOG_PID, LOG_AUTHPRIV);
  syslog(severity == PLAT_LOG_WARNING ? LOG_WARNING : LOG_INFO, "%s", line);
}

void plat_stderr_line(const char *line) {
  static const char prefix[] = "vellumgate: ";
  struct iovec iov[3] = {{(void *)prefix, sizeof prefix - 1}, {(void *)line, strlen(line)}, {(void *)"\n", 1}};
  fflush(stderr);
  // One writev, so that a server's error log gets the line whole even when
  // other processes write there too; a short write is finished piece by piece.
  int at = 0;
  while (at < 3) {
    ssize_t n = writev(STDERR_FILENO, iov + at, 3 - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    while (at < 3 && (size_t)n >= iov[at].iov_len) n -= (ssize_t)iov[at++].iov_len;
    if (at < 3) {
      iov[at].iov_base = (char *)iov[at].iov_base + n;
      iov[at].iov_len -= (size_t)n;
    }
  }
}

void plat_user(char *name, size_t size, long long *uid) {
  const char *login = getenv("LOGNAME");
  if (!login || !login[0]) login = getenv("USER");
  snprintf(name, size, "%s", login ? login : "");
  *uid = (long long)getuid();
}
