// platform_posix.cpp: the platform layer on Linux and other POSIX systems.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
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

namespace {

struct Listing {
  char **names;
  size_t count;
  size_t next;
  DIR *dir;  // kept open: the entries are looked at relative to it
};

int ends_json_nocase(const char *name) {
  size_t n = strlen(name);
  return n >= 5 && strcasecmp(name + n - 5, ".json") == 0;
}

// Letter case ignored, ties in byte order: the order NTFS lists names in.
int name_order(const void *a, const void *b) {
  const char *x = *(const char *const *)a;
  const char *y = *(const char *const *)b;
  int c = strcasecmp(x, y);
  return c ? c : strcmp(x, y);
}

void listing_free(Listing *l) {
  for (size_t i = 0; i < l->count; i++) free(l->names[i]);
  free(l->names);
  closedir(l->dir);
  free(l);
}

}  // namespace

static int no_memory_flag;

void plat_note_no_memory(void) { no_memory_flag = 1; }

int plat_no_memory(void) { return no_memory_flag; }

int plat_list_json(PlatListing *list, const char *dir) {
  list->impl = nullptr;
  DIR *d = opendir(dir);
  if (!d) {
    if (errno == ENOMEM) plat_note_no_memory();
    return 0;
  }
  Listing *l = (Listing *)calloc(1, sizeof(Listing));
  if (!l) {
    plat_note_no_memory();
    closedir(d);
    return 0;
  }
  l->dir = d;
  size_t cap = 0;
  while (struct dirent *e = readdir(d)) {
    if (!ends_json_nocase(e->d_name)) continue;
    if (l->count == cap) {
      size_t ncap = cap ? cap * 2 : 64;
      char **grown = (char **)realloc(l->names, ncap * sizeof(char *));
      if (!grown) {
        plat_note_no_memory();
        break;
      }
      l->names = grown;
      cap = ncap;
    }
    char *copy = strdup(e->d_name);
    if (!copy) {
      plat_note_no_memory();
      break;
    }
    l->names[l->count++] = copy;
  }
  if (l->count == 0) {
    listing_free(l);
    return 0;
  }
  qsort(l->names, l->count, sizeof(char *), name_order);
  list->impl = l;
  return 1;
}

int plat_list_next(PlatListing *list, PlatEntry *entry) {
  Listing *l = (Listing *)list->impl;
  if (!l || l->next >= l->count) return 0;
  const char *name = l->names[l->next++];
  struct stat st;
  entry->name = name;
  entry->is_dir = (fstatat(dirfd(l->dir), name, &st, 0) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
  return 1;
}

void plat_list_close(PlatListing *list) {
  if (list->impl) listing_free((Listing *)list->impl);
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

int plat_shell_must_escape(unsigned char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

int plat_proc_start(PlatProc *proc, const char *cmdline) {
  proc->impl = nullptr;
  proc->pid = -1;
  proc->fd = -1;
  fflush(stdout);  // unwritten answer bytes stay ours
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  char sh[] = "sh", dash_c[] = "-c";
  char *argv[] = {sh, dash_c, (char *)cmdline, nullptr};
  // vfork: the request waits for no copy of the program's memory. The child
  // borrows that memory until execve and so makes system calls only; the
  // program sets no signal handler that could run in it meanwhile.
  pid_t pid = vfork();
  if (pid == 0) {
    // dup2 leaves the new descriptor open across execve; a pipe end that is
    // already standard output (it was closed) needs its flag cleared.
    if (fds[1] == STDOUT_FILENO)
      fcntl(STDOUT_FILENO, F_SETFD, 0);
    else
      dup2(fds[1], STDOUT_FILENO);
    execve("/bin/sh", argv, environ);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return 0;
  }
  proc->pid = pid;
  proc->fd = fds[0];
  return 1;
}

long plat_proc_read(PlatProc *proc, char *dst, size_t n) {
  ssize_t got;
  do got = read(proc->fd, dst, n);
  while (got < 0 && errno == EINTR);
  return (long)got;
}

int plat_proc_close_not_found(PlatProc *proc) {
  close(proc->fd);
  int status = 0;
  pid_t done;
  do done = waitpid((pid_t)proc->pid, &status, 0);
  while (done < 0 && errno == EINTR);
  if (done < 0) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 127;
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

// ---- Odds and ends ----------------------------------------------------------

int64_t plat_now(void) { return (int64_t)time(nullptr); }

int plat_prefix_nocase(const char *s, const char *prefix, size_t n) {
  return strncasecmp(s, prefix, n) == 0;
}

#ifdef VG_CHECKED
void plat_assert_failed(const char *rule, const char *file, int line) {
  fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  abort();
}
#endif
