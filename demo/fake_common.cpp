// fake_common.cpp: files, logging, scripted mode and locations for the fakes.
#include "fake_common.h"

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fake {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int env_set(const char *name) { return std::getenv(name) != nullptr; }

// ---- Files --------------------------------------------------------------------

bool read_text(const fs::path &path, std::string &out) {
  out.clear();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  FILE *f = std::fopen(path.string().c_str(), "rb");
  if (!f) return false;
  char piece[4096];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

static void make_parent(const fs::path &path) {
  std::error_code ec;
  fs::path parent = path.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
}

bool write_text(const fs::path &path, const std::string &data) {
  make_parent(path);
  fs::path tmp = path;
  tmp += ".fake-tmp";
  FILE *f = std::fopen(tmp.string().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (std::fclose(f) == 0) && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

bool copy_into(const fs::path &src, const fs::path &dst) {
  std::string data;
  return read_text(src, data) && write_text(dst, data);
}

void remove_file(const fs::path &path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// ---- JSON ---------------------------------------------------------------------

std::string json_quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += (char)c;
        }
    }
  }
  return out + "\"";
}

std::string json_string_member(const std::string &text, const std::string &key) {
  std::string quoted = "\"" + key + "\"";
  size_t at = text.find(quoted);
  if (at == std::string::npos) return "";
  size_t p = text.find_first_not_of(" \t\r\n", at + quoted.size());
  if (p == std::string::npos || text[p] != ':') return "";
  p = text.find_first_not_of(" \t\r\n", p + 1);
  if (p == std::string::npos || text[p] != '"') return "";
  std::string value;
  for (p++; p < text.size() && text[p] != '"'; p++) {
    if (text[p] == '\\' && p + 1 < text.size()) p++;
    value += text[p];
  }
  return value;
}

// ---- The call -----------------------------------------------------------------

Call make_call(const char *program, int argc, char **argv) {
  Call call;
  call.program = program;
  for (int i = 1; i < argc; i++) call.args.emplace_back(argv[i]);
  return call;
}

std::string arg_value(const Call &call, const char *flag, bool *found) {
  for (size_t i = 0; i + 1 < call.args.size(); i++)
    if (call.args[i] == flag) {
      if (found) *found = true;
      return call.args[i + 1];
    }
  if (found) *found = false;
  return "";
}

bool has_arg(const Call &call, const char *flag) {
  for (const std::string &a : call.args)
    if (a == flag) return true;
  return false;
}

void log_call(const Call &call) {
  std::string dir = env("FAKE_DIR");
  if (dir.empty()) return;
  std::string line = "[";
  line += json_quote(call.program);
  for (const std::string &a : call.args) {
    line += ',';
    line += json_quote(a);
  }
  line += "]\n";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // One write of the whole line in append mode: concurrent calls never
  // interleave inside a line.
  FILE *f = std::fopen((fs::path(dir) / "calls.log").string().c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

static void copy_listed(const fs::path &dir, const std::string &verb, const std::string &creds) {
  std::string list;
  if (!read_text(dir / (verb + ".copy"), list)) return;
  size_t start = 0;
  while (start < list.size()) {
    size_t nl = list.find('\n', start);
    std::string line = list.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? list.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      std::fprintf(stderr, "fake: %s.copy: no tab in line: %s\n", verb.c_str(), line.c_str());
      continue;
    }
    std::string src = line.substr(0, tab), dst = line.substr(tab + 1);
    for (size_t at; (at = dst.find("{creds}")) != std::string::npos;) dst.replace(at, 7, creds);
    if (src == "-") {
      remove_file(dst);
      continue;
    }
    fs::path src_path = fs::path(src).is_relative() ? dir / src : fs::path(src);
    if (!copy_into(src_path, dst)) std::fprintf(stderr, "fake: cannot copy %s to %s\n", src.c_str(), dst.c_str());
  }
}

// Appends this call's parent process to FAKE_DIR/parents.log: the program
// itself, when nothing stands between it and its tools.
static void note_parent(const fs::path &dir) {
#ifndef _WIN32
  std::string line = std::to_string((long)getppid()) + "\n";
  int fd = open((dir / "parents.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) {
    }
    close(fd);
  }
#else
  (void)dir;
#endif
}

// The environment this call got, one "NAME=value" a line in the order the
// system keeps them (Windows: UTF-8 from the system's UTF-16 block).
static std::string environment_lines() {
  std::string lines;
#ifndef _WIN32
  for (char **v = environ; *v; v++) lines += std::string(*v) + "\n";
#else
  wchar_t *block = GetEnvironmentStringsW();
  for (const wchar_t *p = block; p && *p; p += wcslen(p) + 1) {
    int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, nullptr, 0, nullptr, nullptr);
    std::string text((size_t)(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, p, -1, text.data(), n, nullptr, nullptr);
    text.resize(text.size() - 1);
    lines += text + "\n";
  }
  if (block) FreeEnvironmentStringsW(block);
#endif
  return lines;
}

#ifdef _WIN32
// Standard output in binary mode, so that FAKE_DIR/<verb>.out goes out
// verbatim, as on POSIX: in text mode the C runtime writes each LF as CR LF.
static const int stdout_is_binary = _setmode(_fileno(stdout), _O_BINARY);

// Windows has no fork: the stalling child is this program started again
// with FAKE_STALL_CHILD set, which stalls here, before main.
static const int stall_child = [] {
  if (std::getenv("FAKE_STALL_CHILD"))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}();

// Starts the child with this program's standard handles, so that it holds
// the output pipe as a forked child would.
static void start_stalling_child() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  SetEnvironmentVariableW(L"FAKE_STALL_CHILD", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  wchar_t line[] = L"fake-stall-child";
  PROCESS_INFORMATION pi;
  if (CreateProcessW(self, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}
#endif

// A tool that stops answering, as one does when its network stalls: it
// starts a child of its own that stalls too, then waits for ever.
[[noreturn]] static void stall() {
#ifndef _WIN32
  if (fork() == 0)
    for (;;) pause();
#else
  (void)stall_child;
  (void)stdout_is_binary;
  start_stalling_child();
#endif
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The key of the files that script a call: <verb>@<variant> when any of
// its files exists, else <verb>.
static std::string script_key(const fs::path &dir, const std::string &verb, const std::string &variant) {
  if (variant.empty()) return verb;
  std::string key = verb + "@" + variant;
  for (const char *ext : {".copy", ".out", ".err", ".sleep", ".stall", ".exit"})
    if (fs::exists(dir / (key + ext))) return key;
  return verb;
}

int run_scripted(const std::string &verb_only, const std::string &creds, const std::string &variant) {
  std::string dir_text = env("FAKE_DIR");
  if (dir_text.empty()) {
    std::fprintf(stderr, "fake: neither FAKE_DIR nor FAKE_DEMO is set; nothing to answer\n");
    return 0;
  }
  fs::path dir(dir_text);
  const std::string verb = script_key(dir, verb_only, variant);
  copy_listed(dir, verb, creds);
  if (fs::exists(dir / "environ.want")) write_text(dir / (verb + ".environ"), environment_lines());
  std::string text;
  if (read_text(dir / (verb + ".out"), text)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (read_text(dir / (verb + ".err"), text)) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  note_parent(dir);
  if (read_text(dir / (verb + ".sleep"), text))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text.c_str())));
  if (fs::exists(dir / (verb + ".stall"))) stall();
  if (read_text(dir / (verb + ".exit"), text)) return std::atoi(text.c_str());
  return 0;
}

// ---- Locations ----------------------------------------------------------------

// The same variables the program reads on each platform.
std::string home() {
#ifdef _WIN32
  std::string h = env("USERPROFILE");
  if (!h.empty()) return h;
  std::string drive = env("HOMEDRIVE"), path = env("HOMEPATH");
  return (drive.empty() || path.empty()) ? std::string() : drive + path;
#else
  return env("HOME");
#endif
}

static fs::path home_or_relative() {
  std::string h = home();
  return h.empty() ? fs::path() : fs::path(h);
}

fs::path copilot_dir() {
  std::string creds = env("COPILOT_CREDS_PATH");
  if (!creds.empty()) {
    fs::path parent = fs::path(creds).parent_path();
    if (!parent.empty()) return parent;
  }
  return home_or_relative() / ".copilot";
}

fs::path default_creds_path() {
  std::string creds = env("COPILOT_CREDS_PATH");
  return creds.empty() ? copilot_dir() / ".credentials.json" : fs::path(creds);
}

fs::path accounts_dir() {
  std::string over = env("COPILOT_ACCOUNTS_DIR");
  return over.empty() ? copilot_dir() / "accounts" : fs::path(over);
}

fs::path creds_path_for(const std::string &name) {
  return name.empty() ? default_creds_path() : accounts_dir() / (name + ".json");
}

fs::path pending_dir() {
  std::string over = env("COPILOT_PENDING_DIR");
  return over.empty() ? home_or_relative() / ".claude" / ".login-pending" : fs::path(over);
}

fs::path pending_marker_for(const std::string &name) {
  return pending_dir() / ("copilot-" + (name.empty() ? std::string("default") : name) + ".json");
}

fs::path token_cache_path() { return copilot_dir() / ".copilot-token-cache.json"; }

fs::path demo_state_dir() {
  std::string dir = env("FAKE_DIR");
  if (!dir.empty()) return fs::path(dir);
  // One state folder per home, so two demo homes never share a pending login.
  std::string h = home();
  if (!h.empty()) return fs::path(h) / ".fake-copilot-demo";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return (ec ? fs::path(".") : tmp) / "vellumgate-fake-demo";
}

int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace fake
