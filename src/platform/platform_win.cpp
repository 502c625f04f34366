// platform_win.cpp: the platform layer on Windows (a console program, built
// with MinGW-w64 against the system C runtime, msvcrt.dll).
#include "platform/platform.h"
#include "platform/win_cmdline.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <io.h>
#include <time.h>
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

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

// ---- Environment list ---------------------------------------------------------

int plat_env_open(PlatEnv *env) {
  env->vars = nullptr;
  env->count = 0;
  env->impl = nullptr;
  wchar_t *block = GetEnvironmentStringsW();
  if (!block) {
    note_no_memory();
    return 0;
  }
  // One heap block: the pointers, then the texts they point at.
  size_t count = 0, bytes = 0;
  int ok = 1;
  for (const wchar_t *p = block; *p && ok; p += wcslen(p) + 1, count++) {
    int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, nullptr, 0, nullptr, nullptr);
    ok = n > 0;
    bytes += (size_t)n;
  }
  char *whole = ok ? (char *)malloc((count + 1) * sizeof(char *) + bytes) : nullptr;
  if (!whole) {
    FreeEnvironmentStringsW(block);
    note_no_memory();  // converting fails only for want of memory
    return 0;
  }
  const char **vars = (const char **)whole;
  char *text = whole + (count + 1) * sizeof(char *);
  size_t i = 0;
  for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
    vars[i++] = text;
    int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, text, (int)bytes, nullptr, nullptr);
    text += n;
    bytes -= (size_t)n;
  }
  vars[count] = nullptr;
  FreeEnvironmentStringsW(block);
  env->vars = vars;
  env->count = count;
  env->impl = whole;
  return 1;
}

void plat_env_close(PlatEnv *env) {
  free(env->impl);
  env->vars = nullptr;
  env->count = 0;
  env->impl = nullptr;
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

int plat_list_dir(PlatListing *list, const char *dir) {
  list->impl = nullptr;
  char pattern[1024];
  int n = snprintf(pattern, sizeof pattern, "%s\\*", dir);
  // A cut pattern would list some other folder.
  if (n < 0 || (size_t)n >= sizeof pattern) return 0;
  Listing *l = (Listing *)calloc(1, sizeof(Listing));
  if (!l) {
    note_no_memory();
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
  for (;;) {
    if (!l->have_data && !FindNextFileA(l->find, &l->data)) return 0;
    l->have_data = 0;
    const char *name = l->data.cFileName;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) break;
  }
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
//
// Tools are started with CreateProcessW, never through _popen and a command
// shell: a program file directly, with its arguments quoted for the C
// runtime that splits them again; a batch file (.bat, .cmd) through cmd.exe,
// with a command line cmd.exe cannot misread. Each tool runs in a job object
// that ends every process in it when its last handle closes: at the time
// limit, when the run is finished, and when this program ends in any way,
// since the system closes a dead program's handles. Its output comes through
// a pipe read with overlapped I/O, so that a read can wait for the output,
// the tool's exit and the time limit at once.

namespace {

// Text in the process's code page (UTF-8 under the manifest) as UTF-16.
// 0 when it is not valid text there or does not fit `cap` units.
int widen(const char *text, wchar_t *dst, int cap) {
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, dst, cap) > 0;
}

// UTF-16 as text in the process's code page, whole: 0 when it does not fit
// or holds a character the code page cannot carry (checked by converting
// back, since under UTF-8 the call cannot report a replaced character).
int narrow(const wchar_t *text, char *dst, int cap) {
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, dst, cap, nullptr, nullptr) <= 0) return 0;
  static wchar_t back[MAX_PATH * 2];
  return widen(dst, back, MAX_PATH * 2) && wcscmp(back, text) == 0;
}

// ---- Finding a tool by its bare name ----

// The extensions tried after a bare name, in order.
struct Extensions {
  wchar_t ext[16][8];
  int count;
};

// The kinds of file the runner can start: programs, and batch files through
// cmd.exe. A script for any other interpreter would need the file
// associations of the Windows shell, which is no part of running a tool.
int startable_extension(const wchar_t *ext) {
  return !_wcsicmp(ext, L".com") || !_wcsicmp(ext, L".exe") || !_wcsicmp(ext, L".bat") || !_wcsicmp(ext, L".cmd");
}

// PATHEXT in its order, as cmd.exe tries it (".COM;.EXE;.BAT;.CMD", cmd.exe's
// own list, when it is unset or empty), keeping the startable ones. ".EXE"
// closes the list when PATHEXT lacks it: a name was always found as name.exe.
void load_extensions(Extensions *list) {
  static wchar_t value[32767];
  DWORD n = GetEnvironmentVariableW(L"PATHEXT", value, 32767);
  const wchar_t *text = (n > 0 && n < 32767) ? value : L".COM;.EXE;.BAT;.CMD";
  list->count = 0;
  int has_exe = 0;
  for (const wchar_t *p = text; *p && list->count < 15;) {
    const wchar_t *end = wcschr(p, L';');
    size_t len = end ? (size_t)(end - p) : wcslen(p);
    if (len > 0 && len < 8) {
      wchar_t *ext = list->ext[list->count];
      wmemcpy(ext, p, len);
      ext[len] = L'\0';
      if (startable_extension(ext)) {
        has_exe |= !_wcsicmp(ext, L".exe");
        list->count++;
      }
    }
    if (!end) break;
    p = end + 1;
  }
  if (!has_exe) wcscpy(list->ext[list->count++], L".EXE");
}

int is_file(const wchar_t *path) {
  DWORD attr = GetFileAttributesW(path);
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Looks for `name` in the folder `dir` (`dir_len` units): the name as it
// stands when it has an extension of its own, then the name with each of
// the extensions. 1 with the path found in `full`.
int find_in(const wchar_t *dir, size_t dir_len, const wchar_t *name, const Extensions *exts,
            wchar_t full[MAX_PATH]) {
  if (dir_len == 0) return 0;
  size_t name_len = wcslen(name);
  size_t sep = (dir[dir_len - 1] == L'\\' || dir[dir_len - 1] == L'/') ? 0 : 1;
  size_t base = dir_len + sep + name_len;
  if (base >= MAX_PATH) return 0;
  wmemcpy(full, dir, dir_len);
  if (sep) full[dir_len] = L'\\';
  wmemcpy(full + dir_len + sep, name, name_len + 1);
  if (wcschr(name, L'.') && is_file(full)) return 1;
  for (int i = 0; i < exts->count; i++) {
    size_t ext_len = wcslen(exts->ext[i]);
    if (base + ext_len >= MAX_PATH) continue;
    wmemcpy(full + base, exts->ext[i], ext_len + 1);
    if (is_file(full)) return 1;
  }
  return 0;
}

// Each entry of PATH in order. An entry may be quoted, as cmd.exe allows,
// so that it can hold a semicolon; empty entries are skipped.
int find_on_path(const wchar_t *name, const Extensions *exts, wchar_t full[MAX_PATH]) {
  static wchar_t path[32767];
  DWORD n = GetEnvironmentVariableW(L"PATH", path, 32767);
  if (n == 0 || n >= 32767) return 0;
  wchar_t dir[MAX_PATH];
  size_t len = 0;
  int quoted = 0, too_long = 0;
  for (const wchar_t *p = path;; p++) {
    if (*p == L'"') {
      quoted = !quoted;
    } else if (*p == L'\0' || (*p == L';' && !quoted)) {
      if (!too_long && find_in(dir, len, name, exts, full)) return 1;
      if (*p == L'\0') return 0;
      len = 0;
      quoted = too_long = 0;
    } else if (len + 1 < MAX_PATH) {
      dir[len++] = *p;
    } else {
      too_long = 1;
    }
  }
}

// The folders in the order SearchPathA looks through them: the program's
// own, the system folders, the current one; then PATH.
int find_tool(const wchar_t *name, const Extensions *exts, wchar_t full[MAX_PATH]) {
  wchar_t dir[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    while (n > 0 && dir[n - 1] != L'\\' && dir[n - 1] != L'/') n--;
    if (find_in(dir, n, name, exts, full)) return 1;
  }
  n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH && find_in(dir, n, name, exts, full)) return 1;
  n = GetWindowsDirectoryW(dir, MAX_PATH - 8);
  if (n > 0 && n < MAX_PATH - 8) {
    wcscpy(dir + n, L"\\System");
    if (find_in(dir, n + 7, name, exts, full) || find_in(dir, n, name, exts, full)) return 1;
  }
  n = GetCurrentDirectoryW(MAX_PATH, dir);
  if (n > 0 && n < MAX_PATH && find_in(dir, n, name, exts, full)) return 1;
  return find_on_path(name, exts, full);
}

}  // namespace

int plat_search_path(const char *name, char *found, size_t size) {
  if (found && size) found[0] = '\0';
  if (!name || !name[0]) return 0;
  wchar_t wide_name[MAX_PATH];
  if (!widen(name, wide_name, MAX_PATH)) return 0;
  static Extensions exts;
  load_extensions(&exts);
  wchar_t full[MAX_PATH];
  if (!find_tool(wide_name, &exts, full)) return 0;
  // Whole or not at all, and only as a path this program can hand back.
  char path[MAX_PATH * 3];
  if (!narrow(full, path, sizeof path)) return 0;
  size_t len = strlen(path);
  if (!found) return 1;
  if (len + 1 > size) return 0;
  memcpy(found, path, len + 1);
  return 1;
}

int64_t plat_clock_ms(void) { return (int64_t)GetTickCount64(); }

namespace {

// ---- Processes ----

struct Run {
  HANDLE process;
  HANDLE job;       // null when the tool could not be put in one
  HANDLE out;       // our end of the pipe, opened for overlapped reads
  HANDLE event;     // signalled when a read completes
  OVERLAPPED ov;
  int exited;       // the tool has ended; its output ends with what is left
};

// The pipe for the tool's output: our end for overlapped reads, the tool's
// end inheritable. The name is ours alone; the pipe takes one client and
// no remote one, and once our client end is open no one else can connect.
int output_pipe(HANDLE *ours, HANDLE *theirs) {
  static unsigned serial;
  wchar_t name[96];
  swprintf(name, 96, L"\\\\.\\pipe\\vellumgate-%lu-%u-%lu", GetCurrentProcessId(), ++serial, GetTickCount());
  *ours = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                           65536, 0, nullptr);
  if (*ours == INVALID_HANDLE_VALUE) return 0;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  *theirs = CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*theirs != INVALID_HANDLE_VALUE) return 1;
  CloseHandle(*ours);
  *ours = INVALID_HANDLE_VALUE;
  return 0;
}

// A job that ends its processes when its last handle is closed. Ours is
// the only handle, and it is never inherited.
HANDLE kill_on_close_job(void) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
  memset(&info, 0, sizeof info);
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) return job;
  CloseHandle(job);
  return nullptr;
}

// A start that failed inside the system itself, for no reason of the
// tool's or ours; never a plat_proc_start result.
constexpr int START_SYSTEM_FAULT = -100;

int start_error(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return PROC_NO_PROGRAM;
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_EXE_MARKED_INVALID:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_DIRECTORY:
      return PROC_NOT_RUNNABLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      note_no_memory();
      return PROC_FAILED;
    case ERROR_INTERNAL_ERROR:
      return START_SYSTEM_FAULT;
    default:
      return PROC_FAILED;
  }
}

// Starts the tool suspended, with only the pipe and the null device
// inherited (standard input and error on the null device), inside `job`
// from its first moment where the system can do that (*in_job set), so
// that no moment exists in which this program could be ended and leave it
// outside. It shares this program's console; without one (as under a web
// server) it gets a console with no window, so that no window opens for
// each tool. Returns a plat_proc_start result.
int create_tool(PROCESS_INFORMATION *pi, const wchar_t *app, wchar_t *line, wchar_t *env, HANDLE out, HANDLE nul,
                HANDLE job, int *in_job) {
  HANDLE inherit[2] = {out, nul};
  alignas(16) static unsigned char room[512];
  SIZE_T size = sizeof room;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = (LPPROC_THREAD_ATTRIBUTE_LIST)room;
  if (!InitializeProcThreadAttributeList(attrs, 2, 0, &size)) return PROC_FAILED;
  int result = PROC_FAILED;
  *in_job = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr, nullptr);
  if (UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                nullptr)) {
    STARTUPINFOEXW si;
    memset(&si, 0, sizeof si);
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = nul;
    si.lpAttributeList = attrs;
    DWORD console_pid;
    DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (GetConsoleProcessList(&console_pid, 1) == 0) flags |= CREATE_NO_WINDOW;
    if (CreateProcessW(app, line, nullptr, nullptr, TRUE, flags, env, nullptr, &si.StartupInfo, pi))
      result = PROC_STARTED;
    else
      result = start_error(GetLastError());
  }
  DeleteProcThreadAttributeList(attrs);
  return result;
}

// The program to start for `path` and its command line, both as UTF-16,
// into the static buffers they point at. A plat_proc_start result.
int command_for(const char *path, const char *const argv[], const wchar_t **app, wchar_t **line) {
  static wchar_t wide_app[MAX_PATH], wide_line[CMDLINE_SIZE];
  static CmdLine l;
  cmdline_start(&l);
  int built;
  if (is_batch(path)) {
    UINT n = GetSystemDirectoryW(wide_app, MAX_PATH - 9);
    if (n == 0 || n >= MAX_PATH - 9) return PROC_FAILED;
    wcscpy(wide_app + n, L"\\cmd.exe");
    char cmd_exe[MAX_PATH * 3];
    built = narrow(wide_app, cmd_exe, sizeof cmd_exe) && batch_line(&l, cmd_exe, path, argv);
  } else {
    built = widen(path, wide_app, MAX_PATH) ? program_line(&l, argv) : -1;
  }
  if (built < 0) return PROC_NO_PROGRAM;  // no file can have such a name
  // What cannot be passed on exactly is not passed on at all.
  if (!built || !widen(l.text, wide_line, CMDLINE_SIZE)) return PROC_NOT_RUNNABLE;
  if (is_batch(path) && wcslen(wide_line) > CMD_EXE_MAX) return PROC_NOT_RUNNABLE;
  *app = wide_app;
  *line = wide_line;
  return PROC_STARTED;
}

// The UTF-16 environment block of `envp`: each "NAME=value" and its NUL,
// then one more NUL (two for an empty list). Null when memory ran out
// (noted) or a text is not UTF-8.
wchar_t *environment_block(const char *const envp[]) {
  size_t units = 2;
  for (int i = 0; envp[i]; i++) {
    int n = MultiByteToWideChar(CP_UTF8, 0, envp[i], -1, nullptr, 0);
    if (n <= 0) return nullptr;
    units += (size_t)n;
  }
  wchar_t *block = (wchar_t *)malloc(units * sizeof(wchar_t));
  if (!block) {
    note_no_memory();
    return nullptr;
  }
  wchar_t *p = block;
  for (int i = 0; envp[i]; i++) p += MultiByteToWideChar(CP_UTF8, 0, envp[i], -1, p, (int)(units - (size_t)(p - block)));
  p[0] = p[1] = L'\0';
  return block;
}

}  // namespace

// Starts the tool in its job. Where the system cannot start a process in a
// job, the tool is put there before it runs; when the system will not nest
// a job in the one this program runs in, the tool still runs, and only it
// is ended.
static int launch(Run *r, const wchar_t *app, wchar_t *line, wchar_t *env, HANDLE theirs, HANDLE nul,
                  PlatProc *proc) {
  PROCESS_INFORMATION pi;
  int in_job = 0;
  int result = create_tool(&pi, app, line, env, theirs, nul, r->job, &in_job);
  if (result != PROC_STARTED) return result;
  if (!in_job && !AssignProcessToJobObject(r->job, pi.hProcess)) {
    CloseHandle(r->job);
    r->job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  r->process = pi.hProcess;
  proc->pid = (intptr_t)pi.dwProcessId;
  return PROC_STARTED;
}

static void free_run(Run *r) {
  HANDLE held[] = {r->process, r->job, r->out, r->event};
  for (HANDLE h : held)
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  free(r);
}

// One attempt at starting the tool of `app` and `line`.
static int start_once(PlatProc *proc, const wchar_t *app, wchar_t *line, wchar_t *env) {
  int result;
  Run *r = (Run *)calloc(1, sizeof(Run));
  if (!r) {
    note_no_memory();
    return PROC_FAILED;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE theirs = INVALID_HANDLE_VALUE;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  r->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  r->job = kill_on_close_job();
  result = PROC_FAILED;
  if (nul != INVALID_HANDLE_VALUE && r->event && r->job && output_pipe(&r->out, &theirs))
    result = launch(r, app, line, env, theirs, nul, proc);
  if (theirs != INVALID_HANDLE_VALUE) CloseHandle(theirs);  // the tool holds its own copy
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (result != PROC_STARTED) {
    free_run(r);
    return result;
  }
  proc->impl = r;
  return PROC_STARTED;
}

int plat_proc_start(PlatProc *proc, const char *path, const char *const argv[], const char *const envp[]) {
  proc->pid = -1;
  proc->fd = proc->pidfd = -1;
  proc->impl = nullptr;
  if (!argv[0]) return PROC_FAILED;
  const wchar_t *app;
  wchar_t *line;
  int result = command_for(path, argv, &app, &line);
  if (result != PROC_STARTED) return result;
  wchar_t *env = environment_block(envp);
  if (!env) return PROC_FAILED;
  result = start_once(proc, app, line, env);
  // Wine 8 fails a process creation now and then (one in several thousand) with
  // ERROR_INTERNAL_ERROR, whatever the program started (the new process
  // dies in its own start-up; tests/windows/start_loop.cpp shows it with
  // nothing of ours involved). The fault is the system's and passes at
  // once, so that one error gets a second attempt; any other failure is
  // the answer.
  if (result == START_SYSTEM_FAULT) result = start_once(proc, app, line, env);
  if (result == START_SYSTEM_FAULT) result = PROC_FAILED;
  free(env);
  return result;
}

// Milliseconds from now until `deadline`, for a wait.
static DWORD wait_ms(int64_t deadline) {
  if (deadline == PLAT_NO_DEADLINE) return INFINITE;
  int64_t left = deadline - plat_clock_ms();
  if (left <= 0) return 0;
  return left >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)left;
}

// Nothing came of a read that was cancelled.
inline constexpr long READ_CANCELLED = -3;

// The outcome of the read in flight, cancelled first when `cancel`: the
// count, 0 at the end of the output, -1 on an error, or READ_CANCELLED.
static long read_outcome(Run *r, int cancel) {
  if (cancel) CancelIoEx(r->out, &r->ov);
  DWORD got = 0;
  if (GetOverlappedResult(r->out, &r->ov, &got, TRUE)) return (long)got;
  DWORD err = GetLastError();
  if (err == ERROR_OPERATION_ABORTED) return READ_CANCELLED;
  return err == ERROR_BROKEN_PIPE ? 0 : -1;
}

// How long a read waits for the pipe to close once the tool has exited:
// the tool's own end closes with it, and only something it left running
// can still hold the pipe, which is then no reason to wait.
inline constexpr DWORD AFTER_EXIT_MS = 200;

// Waits for the read in flight; 1 with its outcome in `*got` when it ended,
// 0 when the deadline passed first.
static int await_read(Run *r, int64_t deadline, long *got) {
  for (;;) {
    if (r->exited) {
      DWORD ms = wait_ms(deadline);
      int done = WaitForSingleObject(r->event, ms < AFTER_EXIT_MS ? ms : AFTER_EXIT_MS) == WAIT_OBJECT_0;
      *got = read_outcome(r, !done);
      if (*got == READ_CANCELLED) *got = 0;
      return 1;
    }
    HANDLE waits[2] = {r->event, r->process};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait_ms(deadline));
    if (w == WAIT_OBJECT_0 + 1) {
      r->exited = 1;
      continue;
    }
    *got = read_outcome(r, w != WAIT_OBJECT_0);
    if (w == WAIT_OBJECT_0 || *got != READ_CANCELLED) return 1;
    if (w != WAIT_TIMEOUT) *got = -1;
    return w != WAIT_TIMEOUT;
  }
}

long plat_proc_read(PlatProc *proc, char *dst, size_t n, int64_t deadline) {
  Run *r = (Run *)proc->impl;
  if (n > 65536) n = 65536;
  for (;;) {
    memset(&r->ov, 0, sizeof r->ov);
    r->ov.hEvent = r->event;
    long got;
    if (ReadFile(r->out, dst, (DWORD)n, nullptr, &r->ov)) {
      got = read_outcome(r, 0);
    } else {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;
      if (err != ERROR_IO_PENDING) return -1;
      if (!await_read(r, deadline, &got)) return PROC_TIMED_OUT;
    }
    // An empty write by the tool completes a read with nothing in it.
    if (got != 0 || r->exited) return got;
    if (deadline != PLAT_NO_DEADLINE && plat_clock_ms() >= deadline) return PROC_TIMED_OUT;
  }
}

int plat_proc_finish(PlatProc *proc, int64_t deadline) {
  Run *r = (Run *)proc->impl;
  CloseHandle(r->out);  // a tool still writing sees a broken pipe
  r->out = nullptr;
  int exited = WaitForSingleObject(r->process, wait_ms(deadline)) == WAIT_OBJECT_0;
  // Whatever the tool left running goes, and the tool itself when it is
  // still running at its limit.
  if (r->job) TerminateJobObject(r->job, 1);
  if (!exited) TerminateProcess(r->process, 1);
  WaitForSingleObject(r->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(r->process, &code);
  free_run(r);
  proc->impl = nullptr;
  proc->pid = -1;
  if (!exited) return PROC_DEADLINE;
  // Not on this node: the tool said so with 127, or cmd.exe found nothing
  // to run under a name a batch file gave it (9009).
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

// ---- The operator's terminal --------------------------------------------------

int plat_stdout_is_terminal(void) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int plat_terminal_utf8(void) {
  DWORD mode;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetConsoleMode(out, &mode)) return GetConsoleOutputCP() == CP_UTF8;
  return GetACP() == CP_UTF8;
}

int plat_stdout_gone(void) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return 1;
  if (GetFileType(out) != FILE_TYPE_PIPE) return 0;
  // A write of nothing tells whether the pipe still has a reader.
  DWORD put;
  return !WriteFile(out, "", 0, &put, nullptr) &&
         (GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE);
}

namespace {

volatile LONG interrupt_noted = 0;
HANDLE interrupt_event = nullptr;  // set once an interrupt is noted

// Runs on a thread of its own. The console sends the same event to the
// tool, which ends by it; the program notes it and tidies up.
BOOL WINAPI note_interrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  InterlockedCompareExchange(&interrupt_noted, 2, 0);
  if (interrupt_event) SetEvent(interrupt_event);
  return TRUE;
}

}  // namespace

void plat_catch_interrupts(void) {
  if (!interrupt_event) interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(note_interrupt, TRUE);
}

int plat_interrupted(void) { return (int)interrupt_noted; }

void plat_sleep_ms(int64_t ms) {
  if (ms <= 0 || interrupt_noted) return;
  DWORD wait = ms >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)ms;
  if (interrupt_event) WaitForSingleObject(interrupt_event, wait);
  else Sleep(wait);
}

int plat_file_info(const char *path, PlatFileInfo *info) {
  memset(info, 0, sizeof *info);
  if (!path || !path[0]) return 0;
  DWORD attrs = GetFileAttributesA(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
  info->is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->executable = !info->is_dir;
  return 1;
}

// ---- Who may change a file ----------------------------------------------------

namespace {

// The rights that change a file or who may: its content, its access list,
// its owner. Generic rights are mapped to the file's own first.
DWORD write_rights(DWORD mask) {
  GENERIC_MAPPING map = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  MapGenericMask(&mask, &map);
  return mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER);
}

int is_keeper(PSID sid) {
  return IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid);
}

// "*S-1-5-32-545" as icacls takes an account by its SID.
void sid_text(PSID sid, char *out, size_t size) {
  LPWSTR text = nullptr;
  char narrow_text[200];
  if (ConvertSidToStringSidW(sid, &text) && narrow(text, narrow_text, sizeof narrow_text))
    snprintf(out, size, "*%s", narrow_text);
  else snprintf(out, size, "*?");
  if (text) LocalFree(text);
}

// "DOMAIN\name (S-1-...)", or the SID alone when it names no account here.
void sid_name(PSID sid, char *out, size_t size) {
  wchar_t name[128], domain[128];
  DWORD name_len = 128, domain_len = 128;
  SID_NAME_USE use;
  char sid8[210], name8[300], domain8[300];
  sid_text(sid, sid8, sizeof sid8);
  if (LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use) &&
      narrow(name, name8, sizeof name8) && narrow(domain, domain8, sizeof domain8))
    snprintf(out, size, "%s%s%s (%s)", domain8, domain8[0] ? "\\" : "", name8, sid8 + 1);
  else snprintf(out, size, "%s", sid8 + 1);
}

// Appends ", " and `text` to the list in `out` (`size` bytes); a list that
// would not fit ends in "..." instead, so that nothing is cut unnoticed.
void add_listed(char *out, size_t size, const char *text) {
  size_t n = strlen(out);
  if (n >= 3 && strcmp(out + n - 3, "...") == 0) return;
  int put = snprintf(out + n, size - n, "%s%s", n ? ", " : "", text);
  if (put < 0 || (size_t)put >= size - n) snprintf(out + (n < size - 4 ? n : size - 4), 4, "...");
}

// What the walk through an access list found.
struct Writers {
  char names[400];       // the writers besides the keepers, for a person
  char explicit_[1200];  // the SIDs of those named by the file's own entries
  int unknown_type;      // an entry of a kind not read here (0: none; -1: unreadable)
  int owner_rights;      // an OWNER RIGHTS entry takes the owner's place
};

// The write rights an allow entry at `index` keeps after the deny entries
// before it for the same SID or for Everyone.
DWORD granted_after_denies(PACL dacl, DWORD index, PSID sid, DWORD rights) {
  for (DWORD i = 0; i < index && rights; i++) {
    ACE_HEADER *h;
    if (!GetAce(dacl, i, (void **)&h) || h->AceType != ACCESS_DENIED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE))
      continue;
    ACCESS_DENIED_ACE *deny = (ACCESS_DENIED_ACE *)h;
    PSID denied = (PSID)&deny->SidStart;
    if (EqualSid(denied, sid) || IsWellKnownSid(denied, WinWorldSid)) rights &= ~write_rights(deny->Mask);
  }
  return rights;
}

// One entry that applies to the file: a writer besides the keepers goes on
// the lists. `owner_keeps`: the file's owner is a keeper (for OWNER RIGHTS).
void read_entry(PACL dacl, DWORD index, ACE_HEADER *h, int owner_keeps, Writers *w) {
  if (h->AceType == ACCESS_DENIED_ACE_TYPE) return;  // weighed with the allow entries after it
  if (h->AceType != ACCESS_ALLOWED_ACE_TYPE) {
    w->unknown_type = h->AceType;  // never 0, ACCESS_ALLOWED_ACE_TYPE
    return;
  }
  ACCESS_ALLOWED_ACE *allow = (ACCESS_ALLOWED_ACE *)h;
  PSID sid = (PSID)&allow->SidStart;
  int owner_entry = IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
  if (owner_entry) w->owner_rights = 1;
  if (owner_entry ? owner_keeps : is_keeper(sid)) return;
  if (!granted_after_denies(dacl, index, sid, write_rights(allow->Mask))) return;
  char name[400], id[210];
  sid_name(sid, name, sizeof name);
  add_listed(w->names, sizeof w->names, name);
  sid_text(sid, id, sizeof id);
  if (!(h->AceFlags & INHERITED_ACE) && !owner_entry) add_listed(w->explicit_, sizeof w->explicit_, id);
}

void read_entries(PACL dacl, int owner_keeps, Writers *w) {
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACE_HEADER *h;
    if (!GetAce(dacl, i, (void **)&h)) {
      w->unknown_type = -1;
      return;
    }
    if (!(h->AceFlags & INHERIT_ONLY_ACE)) read_entry(dacl, i, h, owner_keeps, w);
  }
}

// The icacls commands that give the file the intended access list: its own
// entries for the other writers removed, the inherited ones dropped, the
// keepers in full and the web server's account (ACCOUNT) reading; and the
// owner made the Administrators group when it is someone else.
void icacls_mend(const char *path, const Writers *w, int owner_keeps, char *out, size_t size) {
  int n = 0;
  if (w->explicit_[0]) {
    char sids[sizeof w->explicit_];
    snprintf(sids, sizeof sids, "%s", w->explicit_);
    for (char *c = sids; (c = strstr(c, ", ")) != nullptr;) memmove(c, c + 1, strlen(c));  // one blank between
    n = snprintf(out, size, "icacls \"%s\" /remove:g %s, then ", path, sids);
  }
  if (n < 0 || (size_t)n >= size) n = 0;
  int m = snprintf(out + n, size - n,
                   "icacls \"%s\" /inheritance:r /grant:r \"*S-1-5-32-544:F\" \"*S-1-5-18:F\" \"ACCOUNT:R\"%s%s%s "
                   "(ACCOUNT: the account the web server runs the program as)",
                   path, owner_keeps ? "" : ", then icacls \"", owner_keeps ? "" : path,
                   owner_keeps ? "" : "\" /setowner *S-1-5-32-544");
  if (m < 0 || (size_t)m >= size - n)
    snprintf(out, size, "give it the intended access list with icacls (its path is too long to show here)");
}

// Fills `a` from the file's owner and access list (null: none at all).
void access_from(const char *path, PSID owner, PACL dacl, PlatAccess *a) {
  int owner_keeps = !owner || is_keeper(owner);
  char owner_name[400] = "none";
  if (owner) sid_name(owner, owner_name, sizeof owner_name);
  Writers w = {};
  if (!dacl) {
    snprintf(w.names, sizeof w.names, "everyone (it has no access list)");
  } else {
    read_entries(dacl, owner_keeps, &w);
    char who[440];
    snprintf(who, sizeof who, "its owner %s, who may rewrite the access list", owner_name);
    if (!owner_keeps && !w.owner_rights) add_listed(w.names, sizeof w.names, who);
  }
  a->known = !w.unknown_type;
  a->others_write = w.names[0] != '\0';
  int n = snprintf(a->found, sizeof a->found, "owner %s; %s%s", owner_name,
                   w.names[0] ? "may change it besides Administrators and SYSTEM: "
                              : "only Administrators and SYSTEM may change it",
                   w.names);
  if (w.unknown_type && n > 0 && (size_t)n < sizeof a->found)
    snprintf(a->found + n, sizeof a->found - n, "; an entry of a kind not read here (type %d)", w.unknown_type);
  icacls_mend(path, &w, owner_keeps, a->mend, sizeof a->mend);
}

}  // namespace

int plat_file_access(const char *path, PlatAccess *access) {
  memset(access, 0, sizeof *access);
  wchar_t wide[MAX_PATH * 2];
  if (!path || !widen(path, wide, MAX_PATH * 2) || GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES) {
    snprintf(access->found, sizeof access->found, "cannot be looked at");
    return 0;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(wide, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) {
    snprintf(access->found, sizeof access->found, "its access list cannot be read (error %lu)", (unsigned long)err);
    snprintf(access->mend, sizeof access->mend,
             "check with icacls \"%s\" that only Administrators and SYSTEM may change it", path);
    return 1;
  }
  access_from(path, owner, dacl, access);
  LocalFree(sd);
  return 1;
}

// ---- Odds and ends ----------------------------------------------------------

int64_t plat_now(void) { return (int64_t)_time64(nullptr); }

int plat_prefix_nocase(const char *s, const char *prefix, size_t n) { return _strnicmp(s, prefix, n) == 0; }


// ---- The audit trail's outlets -------------------------------------------------

void plat_system_log(int severity, const char *line) {
  // Without a registered source the Event Viewer still shows the line, as
  // the event's "information included"; registering it once (README) makes
  // the line the event's message.
  HANDLE log = RegisterEventSourceA(nullptr, "vellumgate");
  if (!log) return;
  const char *strings[1] = {line};
  WORD type = severity == PLAT_LOG_WARNING ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
  ReportEventA(log, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

void plat_stderr_line(const char *line) {
  fflush(stderr);
  fprintf(stderr, "vellumgate: %s\n", line);
  fflush(stderr);
}

void plat_user(char *name, size_t size, long long *uid) {
  char who[257];
  DWORD n = sizeof who;
  snprintf(name, size, "%s", GetUserNameA(who, &n) ? who : "");
  *uid = -1;
}
