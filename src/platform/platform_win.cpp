// platform_win.cpp: the platform layer on Windows (a console program, built
// with MinGW-w64 against the system C runtime, msvcrt.dll).
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <time.h>
#include <windows.h>

// ---- Standard output --------------------------------------------------------

namespace {

// A CGI answer is exact bytes: CR LF where a header line wants it and a bare
// LF after every body. The C runtime opens standard output in text mode,
// which would turn each LF into CR LF (and every header end into CR CR LF),
// so it is switched to binary before anything is written. Done at start-up
// because every program that links this layer writes its answers there.
const int stdout_is_binary = _setmode(_fileno(stdout), _O_BINARY);

}  // namespace

// ---- Separators -------------------------------------------------------------

size_t plat_dir_len(const char *path) {
  if (!path) return 0;
  // The last backslash wins, even when a forward slash follows it; a path
  // without any backslash may still use forward slashes.
  const char *sep = strrchr(path, '\\');
  if (!sep) sep = strrchr(path, '/');
  return sep ? (size_t)(sep - path) + 1 : 0;
}

int plat_name_is_path(const char *name) { return name && strpbrk(name, "\\/:") != nullptr; }

// ---- Environment ------------------------------------------------------------

namespace {

// Reads one variable into `out` (512 bytes) as text in the process's ANSI
// code page, as GetEnvironmentVariableA gives it. Returns its length in
// bytes, or 0 when it is unset, empty or does not fit.
//
// The value is read in UTF-16 and converted here rather than read with
// GetEnvironmentVariableA, whose length Wine counts in UTF-16 units: under
// the UTF-8 code page a value outside ASCII comes back cut short there.
DWORD env_read(const char *name, char out[512]) {
  out[0] = '\0';
  wchar_t wname[16];
  if (!MultiByteToWideChar(CP_ACP, 0, name, -1, wname, 16)) return 0;
  static wchar_t wide[32767];  // the largest value Windows allows
  DWORD wlen = GetEnvironmentVariableW(wname, wide, 32767);
  if (wlen == 0 || wlen >= 32767) return 0;
  int n = WideCharToMultiByte(CP_ACP, 0, wide, (int)wlen, out, 511, nullptr, nullptr);
  if (n <= 0) {  // also when the text needs more than 511 bytes
    out[0] = '\0';
    return 0;
  }
  out[n] = '\0';
  return (DWORD)n;
}

}  // namespace

int plat_home_dir(char *out, size_t size) {
  out[0] = '\0';
  if (size < 512) return 0;
  if (env_read("USERPROFILE", out)) return 1;
  // No usable profile: the drive and the path on it, joined as they are.
  // Either one missing, or the two too long to hold together, means there
  // is no home: a cut one would be some other folder.
  char path[512];
  DWORD drive_len = env_read("HOMEDRIVE", out);
  DWORD path_len = drive_len ? env_read("HOMEPATH", path) : 0;
  if (!path_len || drive_len + path_len > 511) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out + drive_len, path, path_len + 1);
  return 1;
}

// ---- Files ------------------------------------------------------------------

int plat_file_exists(const char *path) {
  if (!path) return 0;
  DWORD attr = GetFileAttributesA(path);
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

static FILE *open_regular(const char *path, int64_t *size) {
  DWORD attr = GetFileAttributesA(path);
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) return nullptr;
  FILE *f = fopen(path, "rb");
  if (!f) return nullptr;
  // A reserved device name (CON, NUL, COM1, also inside a folder as in
  // "x\CON") opens a device whatever the folder holds, and reading the
  // console would wait for a person to type: only a file on a disk is read.
  int fd = _fileno(f);
  if (GetFileType((HANDLE)_get_osfhandle(fd)) != FILE_TYPE_DISK) {
    fclose(f);
    return nullptr;
  }
  // 64 bits, so that a file beyond 2 GiB is seen as too large rather than
  // as a negative or wrapped size.
  __int64 len = _filelengthi64(fd);
  if (len < 0) {
    fclose(f);
    return nullptr;
  }
  *size = (int64_t)len;
  return f;
}

int plat_open_regular(PlatFile *file, const char *path, int64_t max_size) {
  int64_t size = 0;
  FILE *f = open_regular(path, &size);
  if (!f) return 0;
  if (size < 0 || size > max_size) {
    fclose(f);
    return 0;
  }
  file->impl = f;
  file->size = size;
  return 1;
}

int plat_read_all(PlatFile *file, char *dst) {
  size_t size = (size_t)file->size;
  return size == 0 || fread(dst, 1, size, (FILE *)file->impl) == size;
}

void plat_close_file(PlatFile *file) { fclose((FILE *)file->impl); }

void plat_prefault(char *, size_t) {}

// ---- Directory listing ------------------------------------------------------

namespace {

struct Listing {
  HANDLE find;
  WIN32_FIND_DATAA data;
  int have_data;  // `data` holds an entry not yet handed out
};

}  // namespace

static int no_memory_flag;

void plat_note_no_memory(void) { no_memory_flag = 1; }

int plat_no_memory(void) { return no_memory_flag; }

int plat_list_json(PlatListing *list, const char *dir) {
  list->impl = nullptr;
  char pattern[1024];
  int n = snprintf(pattern, sizeof pattern, "%s\\*.json", dir);
  // A cut pattern would match other names than the ones asked for.
  if (n < 0 || (size_t)n >= sizeof pattern) return 0;
  Listing *l = (Listing *)calloc(1, sizeof(Listing));
  if (!l) {
    plat_note_no_memory();
    return 0;
  }
  l->find = FindFirstFileA(pattern, &l->data);
  if (l->find == INVALID_HANDLE_VALUE) {
    free(l);
    return 0;
  }
  l->have_data = 1;
  list->impl = l;
  return 1;
}

int plat_list_next(PlatListing *list, PlatEntry *entry) {
  Listing *l = (Listing *)list->impl;
  if (!l) return 0;
  if (!l->have_data) {
    if (!FindNextFileA(l->find, &l->data)) return 0;
  }
  l->have_data = 0;
  entry->name = l->data.cFileName;
  entry->is_dir = (l->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
  return 1;
}

void plat_list_close(PlatListing *list) {
  Listing *l = (Listing *)list->impl;
  if (l) {
    FindClose(l->find);
    free(l);
  }
  list->impl = nullptr;
}

// ---- Running a tool ---------------------------------------------------------

int plat_search_path(const char *name, char *found, size_t size) {
  if (found && size) found[0] = '\0';
  if (!name || !name[0]) return 0;
  char path[260];
  // The length of the path found; 0 for none, the size it would need when
  // it does not fit, so only 1..259 is a usable find.
  DWORD n = SearchPathA(nullptr, name, ".exe", sizeof path, path, nullptr);
  if (n < 1 || n > sizeof path - 1) return 0;
  if (!found) return 1;
  if ((size_t)n + 1 > size) return 0;
  memcpy(found, path, (size_t)n + 1);
  return 1;
}

int64_t plat_clock_ms(void) { return (int64_t)GetTickCount64(); }

// One argument in double quotes for the command shell, a double quote in it
// written as a backslash and the quote. 0 when it would not fit whole.
static int quote_arg(const char *arg, char *dst, size_t size, size_t *used) {
  size_t i = *used;
  if (i + 3 > size) return 0;
  dst[i++] = '"';
  for (const char *s = arg; *s; s++) {
    size_t need = *s == '"' ? 2 : 1;
    if (i + need + 2 > size) return 0;
    if (*s == '"') dst[i++] = '\\';
    dst[i++] = *s;
  }
  dst[i++] = '"';
  dst[i] = '\0';
  *used = i;
  return 1;
}

// The command line for cmd.exe: the program's path and each argument quoted,
// standard error to the null device, and one more pair of quotes around it
// all. cmd.exe /c strips the first and the last double quote of a line that
// begins with a quote and holds more than two; the outer pair is the pair
// it strips, and the line runs as it was built. cmd.exe takes at most 8191
// characters.
static int build_cmdline(const char *path, const char *const argv[], char *line, size_t size) {
  size_t used = 1;
  line[0] = '"';
  if (!quote_arg(path, line, size, &used)) return 0;
  for (int i = 1; argv[i]; i++) {
    if (used + 2 > size) return 0;
    line[used++] = ' ';
    if (!quote_arg(argv[i], line, size, &used)) return 0;
  }
  static const char tail[] = " 2>NUL\"";
  if (used + sizeof tail > size) return 0;
  memcpy(line + used, tail, sizeof tail);
  return 1;
}

int plat_proc_start(PlatProc *proc, const char *path, const char *const argv[]) {
  proc->impl = nullptr;
  proc->pid = -1;
  proc->fd = proc->pidfd = -1;
  char line[8192];
  if (!build_cmdline(path, argv, line, sizeof line)) return PROC_NO_PROGRAM;
  fflush(stdout);  // the child must not inherit unwritten answer bytes
  proc->impl = _popen(line, "r");
  return proc->impl ? PROC_STARTED : PROC_FAILED;
}

long plat_proc_read(PlatProc *proc, char *dst, size_t n, int64_t deadline) {
  (void)deadline;
  FILE *stream = (FILE *)proc->impl;
  size_t got = fread(dst, 1, n, stream);
  if (got == 0 && ferror(stream)) return -1;
  return (long)got;
}

int plat_proc_finish(PlatProc *proc, int64_t deadline) {
  (void)deadline;
  // On this C runtime _pclose gives the command's exit code itself (that of
  // cmd.exe, which passes on the tool's), not a wait status with the code
  // in bits 8..15, and -1 when the close fails. Not on this node: the tool
  // said so with 127, or cmd.exe found nothing to run under that name and
  // ended with its "is not recognized" code, 9009.
  int code = _pclose((FILE *)proc->impl);
  proc->impl = nullptr;
  return (code == 127 || code == 9009) ? PROC_EXIT_NOT_FOUND : PROC_EXITED;
}

// ---- Standard input -----------------------------------------------------------

long plat_read_input(char *dst, size_t n) {
  // Binary, so that no CR LF pair is counted as one byte and no Ctrl-Z
  // byte is taken for the end. Only the body reader reads standard input.
  static const int stdin_is_binary = _setmode(_fileno(stdin), _O_BINARY);
  (void)stdin_is_binary;
  if (n > 0x40000000) n = 0x40000000;
  return (long)_read(_fileno(stdin), dst, (unsigned)n);
}

// ---- Standard output ----------------------------------------------------------

int plat_write_pieces(const PlatPiece *pieces, int count) {
  int ok = 1;
  for (int i = 0; i < count; i++)
    if (pieces[i].len && fwrite(pieces[i].data, 1, pieces[i].len, stdout) != pieces[i].len) ok = 0;
  return fflush(stdout) == 0 && ok;
}

// ---- Odds and ends ----------------------------------------------------------

int64_t plat_now(void) { return (int64_t)_time64(nullptr); }

int plat_prefix_nocase(const char *s, const char *prefix, size_t n) { return _strnicmp(s, prefix, n) == 0; }

#ifdef VG_CHECKED
void plat_assert_failed(const char *rule, const char *file, int line) {
  fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  abort();
}
#endif
