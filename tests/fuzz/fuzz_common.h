// fuzz_common.h: what the harnesses share — splitting an input into fields,
// a scratch home folder, capturing standard output, and the checks every
// answer must pass whatever the input.
//
// A finding is reported by abort(), so libFuzzer keeps the input.
#ifndef VG_FUZZ_COMMON_H
#define VG_FUZZ_COMMON_H

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

// ---- Fields -----------------------------------------------------------------

// The byte that separates the fields of a multi-field input (ASCII record
// separator). A field that is absent (fewer separators) is reported as such.
inline constexpr char FIELD_SEP = '\x1e';

struct Field {
  bool present;
  std::string bytes;
};

inline std::vector<Field> split_fields(const uint8_t *data, size_t size, size_t count) {
  std::vector<Field> out(count, Field{false, std::string()});
  size_t start = 0;
  for (size_t i = 0; i < count && start <= size; i++) {
    const void *hit = memchr(data + start, FIELD_SEP, size - start);
    size_t stop = hit ? (size_t)((const uint8_t *)hit - data) : size;
    out[i].present = true;
    out[i].bytes.assign((const char *)data + start, stop - start);
    if (!hit) break;
    start = stop + 1;
  }
  return out;
}

// A heap copy of exactly n + 1 bytes, NUL-terminated, so that AddressSanitizer
// sees any read past the terminating NUL.
inline char *exact_copy(const std::string &s) {
  char *p = (char *)malloc(s.size() + 1);
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// ---- Scratch home -----------------------------------------------------------

inline std::string &scratch_root() {
  static std::string root;
  return root;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

inline void scratch_cleanup() {
  if (!scratch_root().empty()) nftw(scratch_root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline void mkdirs(const std::string &path) {
  std::string acc;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!acc.empty()) mkdir(acc.c_str(), 0755);
    }
    if (i < path.size()) acc += path[i];
  }
}

// A fresh temporary home with its usual folders, HOME pointing at it, every
// override cleared and both CLIs pointed at a path that does not exist, so
// no process is ever started.
inline const std::string &scratch_home() {
  std::string &root = scratch_root();
  if (!root.empty()) return root;
  char tmpl[] = "/tmp/vg-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  root = tmpl;
  atexit(scratch_cleanup);
  mkdirs(root + "/.copilot/accounts");
  mkdirs(root + "/.claude/drevalin-env");
  mkdirs(root + "/.claude/.login-pending");
  setenv("HOME", root.c_str(), 1);
  static const char *cleared[] = {"COPILOT_CREDS_PATH", "COPILOT_ACCOUNTS_DIR", "COPILOT_ENV_DIR",
                                  "COPILOT_PENDING_DIR", "DV_PLUGIN_META", "BOT_PASSWORD",
                                  "HTTP_X_BOT_PASSWORD", "HTTP_AUTHORIZATION", "QUERY_STRING"};
  for (const char *v : cleared) unsetenv(v);
  setenv("COPILOT_LOGIN_BIN", "/nonexistent/vg-fuzz/login", 1);
  setenv("COPILOT_REFRESH_BIN", "/nonexistent/vg-fuzz/refresh", 1);
  return root;
}

// Writes `bytes` to `path` when present, else removes the file.
inline void put_file(const std::string &path, const Field &f) {
  if (!f.present) {
    unlink(path.c_str());
    return;
  }
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) abort();
  if (!f.bytes.empty()) fwrite(f.bytes.data(), 1, f.bytes.size(), fp);
  fclose(fp);
}

// ---- Reference rules --------------------------------------------------------

// The account name rule, written plainly, for the harnesses to hold the
// program's checks to.
inline bool ref_name_ok(const std::string &n) {
  if (n.empty()) return true;
  if (n.size() > 64 || n[0] == '.' || n[0] == '-') return false;
  for (unsigned char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  // Windows' device names, in any case, alone or before a ".".
  std::string stem = n.substr(0, n.find('.'));
  for (char &c : stem) c = (char)toupper((unsigned char)c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  bool com_or_lpt = stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0;
  if (stem.size() == 4 && com_or_lpt && isdigit((unsigned char)stem[3])) return false;
  return true;
}

// ---- Standard output --------------------------------------------------------

// Standard output goes to an unlinked temporary file for the harness's whole
// life; each run starts it empty and reads it back.
inline int &out_fd() {
  static int fd = -1;
  return fd;
}

inline void out_begin() {
  if (out_fd() < 0) {
    char tmpl[] = "/tmp/vg-fuzz-out-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    unlink(tmpl);
    fflush(stdout);
    if (dup2(fd, 1) < 0) abort();
    close(fd);
    out_fd() = 1;
  }
  fflush(stdout);
  if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) abort();
}

inline std::string out_end() {
  fflush(stdout);
  off_t n = lseek(1, 0, SEEK_CUR);
  std::string s((size_t)n, '\0');
  if (n > 0 && pread(1, &s[0], (size_t)n, 0) != n) abort();
  return s;
}

// Where a value longer than `room` bytes is cut: at `room`, or before the
// lead byte of a UTF-8 character that would not be whole there.
inline size_t ref_cut(const std::string &v, size_t room) {
  if (v.size() <= room) return v.size();
  size_t lead = room;
  while (lead > 0 && room - lead < 3 && ((unsigned char)v[lead - 1] & 0xC0) == 0x80) lead--;
  if (lead == 0) return room;
  unsigned char c = (unsigned char)v[lead - 1];
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return lead - 1 + len > room ? lead - 1 : room;
}

// ---- Answer checks ----------------------------------------------------------

// One well-formed UTF-8 character from 0x80 up at `p` (before `end`): its
// length, or 0. Read as a code point, so that overlong forms, surrogates and
// anything past U+10FFFF are caught by value.
inline size_t utf8_char_ok(const char *p, const char *end) {
  unsigned char c = (unsigned char)*p;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || (size_t)(end - p) < n) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    unsigned char b = (unsigned char)p[i];
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A strict JSON reader for the program's own answers, UTF-8 included: a
// strict reader (Python's json on bytes, a fatal TextDecoder) refuses a
// byte that is not.
struct JsonCheck {
  const char *p;
  const char *end;
  int depth = 0;

  bool ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    return true;
  }
  bool lit(const char *w) {
    size_t n = strlen(w);
    if ((size_t)(end - p) < n || memcmp(p, w, n) != 0) return false;
    p += n;
    return true;
  }
  bool str() {
    if (p >= end || *p != '"') return false;
    p++;
    while (p < end) {
      unsigned char c = (unsigned char)*p;
      if (c >= 0x80) {
        size_t n = utf8_char_ok(p, end);
        if (n == 0) return false;
        p += n;
        continue;
      }
      p++;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (p >= end) return false;
      char e = *p++;
      if (e == 'u') {
        for (int i = 0; i < 4; i++, p++)
          if (p >= end || !isxdigit((unsigned char)*p)) return false;
      } else if (!strchr("\"\\/bfnrt", e) || e == '\0') {
        return false;
      }
    }
    return false;
  }
  bool num() {
    const char *s = p;
    if (p < end && *p == '-') p++;
    const char *d = p;
    while (p < end && isdigit((unsigned char)*p)) p++;
    if (p == d) return false;
    if (d[0] == '0' && p - d > 1) return false;
    // Every integer an answer holds is one a JavaScript client holds
    // exactly: within plus or minus 2^53 - 1.
    if (p - d > 16 || (p - d == 16 && std::string(d, p) > "9007199254740991")) return false;
    return p > s;
  }
  bool value() {
    if (++depth > 64) return false;
    ws();
    bool ok;
    if (p >= end) ok = false;
    else if (*p == '{') ok = object();
    else if (*p == '[') ok = array();
    else if (*p == '"') ok = str();
    else if (*p == 't') ok = lit("true");
    else if (*p == 'f') ok = lit("false");
    else if (*p == 'n') ok = lit("null");
    else ok = num();
    depth--;
    return ok && ws();
  }
  bool object() {
    p++;
    ws();
    if (p < end && *p == '}') return ++p, true;
    for (;;) {
      ws();
      if (!str()) return false;
      ws();
      if (p >= end || *p++ != ':') return false;
      if (!value()) return false;
      if (p < end && *p == ',') {
        p++;
        continue;
      }
      return p < end && *p++ == '}';
    }
  }
  bool array() {
    p++;
    ws();
    if (p < end && *p == ']') return ++p, true;
    for (;;) {
      if (!value()) return false;
      if (p < end && *p == ',') {
        p++;
        continue;
      }
      return p < end && *p++ == ']';
    }
  }
};

// One JSON object and a single LF, nothing else.
inline bool json_body_ok(const std::string &body) {
  if (body.size() < 3 || body.back() != '\n' || body[0] != '{') return false;
  if (body.find('\n') != body.size() - 1) return false;
  JsonCheck j{body.data(), body.data() + body.size() - 1};
  if (!j.value()) return false;
  return j.p == j.end;
}

inline const char JSON_HEADER_LINES[] =
    "Content-Type: application/json; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

inline const char REFUSAL_ANSWER[] =
    "Status: 401 Unauthorized\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n"
    "{\"ok\":false,\"error\":\"invalid node password\"}\n";

// Every JSON answer: an optional Status line, the fixed header block, one
// JSON object on one line; "ok":true exactly when the exit code is 0. The
// one 503, an unhealthy health answer, is an answer with "ok":true.
// Returns the body.
inline std::string check_json_answer(const std::string &out, int rc) {
  std::string rest = out;
  bool unhealthy = false;
  if (rest.compare(0, 8, "Status: ") == 0) {
    size_t eol = rest.find("\r\n");
    FUZZ_CHECK(eol != std::string::npos);
    std::string line = rest.substr(0, eol);
    unhealthy = line == "Status: 503 Service Unavailable";
    FUZZ_CHECK(line == "Status: 200 OK" || line == "Status: 400 Bad Request" || line == "Status: 404 Not Found" ||
               unhealthy);
    rest = rest.substr(eol + 2);
    FUZZ_CHECK(rc == (unhealthy ? 0 : 1));
  }
  size_t hl = sizeof JSON_HEADER_LINES - 1;
  FUZZ_CHECK(rest.size() > hl && rest.compare(0, hl, JSON_HEADER_LINES) == 0);
  std::string body = rest.substr(hl);
  FUZZ_CHECK(json_body_ok(body));
  bool ok_true = body.compare(0, 10, "{\"ok\":true") == 0;
  bool ok_false = body.compare(0, 11, "{\"ok\":false") == 0;
  FUZZ_CHECK(ok_true || ok_false);
  FUZZ_CHECK(ok_true == (rc == 0));
  if (unhealthy) FUZZ_CHECK(body.compare(0, 36, "{\"ok\":true,\"healthy\":false,\"reason\":") == 0);
  return body;
}

#endif
