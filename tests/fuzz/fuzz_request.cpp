// fuzz_request: one whole request, run in-process.
//
// Input: fields separated by the record separator byte (0x1E):
//   0 QUERY_STRING   1 X-Bot-Password header   2 Authorization header
//   3 BOT_PASSWORD   4 default credential file  5 Copilot config.json
//   6 token cache    7 profile copilot.txt       8 accounts/a.json
//   9 accounts/B.JSON  10 the default pending marker (present or not)
// An absent field leaves the variable unset or the file missing. Both CLIs
// point at a missing path, so no process is started.
//
// Checked for every input: the gate lets a request through exactly when one
// of the three proofs carries the password (a plain reference decides); a
// bad name gets the 400 answer; every JSON answer is well formed with "ok"
// matching the exit code; a metrics answer holds only help, type and sample
// lines; the page is the page; no file in the home changes.
#include <dirent.h>
#include <strings.h>

#include <algorithm>

#include "front/front.h"
#include "fuzz_common.h"

namespace {

enum { F_QUERY, F_XPW, F_AUTH, F_BOTPW, F_CREDS, F_CONFIG, F_CACHE, F_PROFILE, F_ACCT_A, F_ACCT_B, F_PENDING, F_COUNT };

void set_env(const char *name, const Field &f) {
  if (f.present)
    setenv(name, f.bytes.c_str(), 1);
  else
    unsetenv(name);
}

// The query's first "key=" value, cut like the front cuts it, or none.
bool ref_value(const std::string &q, const std::string &key, size_t room, std::string *value) {
  size_t start = 0;
  for (;;) {
    size_t amp = q.find('&', start);
    std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (pair.compare(0, key.size() + 1, key + "=") == 0) {
      *value = pair.substr(key.size() + 1, room - 1);
      return true;
    }
    if (amp == std::string::npos) return false;
    start = amp + 1;
  }
}

bool ref_gate(const char *secret, const char *header, const char *auth, const std::string &q) {
  if (!secret || !secret[0]) return true;
  if (header && strcmp(header, secret) == 0) return true;
  if (auth) {
    const char *t = auth;
    while (*t == ' ') t++;
    if (strncasecmp(t, "bearer ", 7) == 0) {
      t += 7;
      while (*t == ' ') t++;
    }
    if (strcmp(t, secret) == 0) return true;
  }
  std::string pwd;  // compared whole, whatever its length
  return ref_value(q, "pwd", q.size() + 1, &pwd) && pwd == secret;
}

// One sample line: vellumgate_NAME, at most one label whose value has only
// the three escapes, a blank and an integer.
bool sample_line_ok(const std::string &l) {
  if (l.compare(0, 11, "vellumgate_") != 0) return false;
  size_t i = 11;
  while (i < l.size() && (islower((unsigned char)l[i]) || l[i] == '_')) i++;
  if (i < l.size() && l[i] == '{') {
    for (i++; i < l.size() && islower((unsigned char)l[i]);) i++;
    if (l.compare(i, 2, "=\"") != 0) return false;
    for (i += 2; i < l.size() && l[i] != '"'; i++)
      if (l[i] == '\\' && (++i >= l.size() || !strchr("\\\"n", l[i]))) return false;
    if (l.compare(i, 2, "\"}") != 0) return false;
    i += 2;
  }
  if (i >= l.size() || l[i++] != ' ') return false;
  if (i < l.size() && l[i] == '-') i++;
  size_t digits = i;
  while (i < l.size() && isdigit((unsigned char)l[i])) i++;
  return i > digits && i == l.size();
}

// A metrics answer: its header block, then help, type and sample lines only.
void check_metrics_answer(const std::string &out, int rc) {
  static const char HEAD[] =
      "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n\r\n";
  FUZZ_CHECK(rc == 0);
  FUZZ_CHECK(out.compare(0, sizeof HEAD - 1, HEAD) == 0);
  std::string body = out.substr(sizeof HEAD - 1);
  FUZZ_CHECK(!body.empty() && body.back() == '\n');
  for (size_t start = 0, nl; start < body.size(); start = nl + 1) {
    nl = body.find('\n', start);
    std::string line = body.substr(start, nl - start);
    if (line.compare(0, 18, "# HELP vellumgate_") == 0 || line.compare(0, 18, "# TYPE vellumgate_") == 0) continue;
    FUZZ_CHECK(sample_line_ok(line));
  }
}

// Names and sizes of everything under the home, to see that nothing changed.
void list_tree(const std::string &dir, std::string *out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    *out += p + ":" + std::to_string((long long)st.st_size) + ":" + std::to_string((long)st.st_mtim.tv_nsec) + "\n";
    if (S_ISDIR(st.st_mode)) list_tree(p, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &home = scratch_home();
  std::vector<Field> f = split_fields(data, size, F_COUNT);
  // The query is always set: an absent one reads as empty anyway.
  f[F_QUERY].present = true;
  set_env("QUERY_STRING", f[F_QUERY]);
  set_env("HTTP_X_BOT_PASSWORD", f[F_XPW]);
  set_env("HTTP_AUTHORIZATION", f[F_AUTH]);
  set_env("BOT_PASSWORD", f[F_BOTPW]);
  put_file(home + "/.copilot/.credentials.json", f[F_CREDS]);
  put_file(home + "/.copilot/config.json", f[F_CONFIG]);
  put_file(home + "/.copilot/.copilot-token-cache.json", f[F_CACHE]);
  put_file(home + "/.claude/drevalin-env/copilot.txt", f[F_PROFILE]);
  put_file(home + "/.copilot/accounts/a.json", f[F_ACCT_A]);
  put_file(home + "/.copilot/accounts/B.JSON", f[F_ACCT_B]);
  put_file(home + "/.claude/.login-pending/copilot-default.json", f[F_PENDING]);

  std::string before;
  list_tree(home, &before);

  char arg0[] = "vellumgate";
  char *argv[] = {arg0, nullptr};
  out_begin();
  int rc = front_main(1, argv);
  std::string out = out_end();

  std::string after;
  list_tree(home, &after);
  FUZZ_CHECK(before == after);

  std::string q(f[F_QUERY].bytes.c_str());
  bool pass = ref_gate(getenv("BOT_PASSWORD"), getenv("HTTP_X_BOT_PASSWORD"), getenv("HTTP_AUTHORIZATION"), q);
  if (!pass) {
    FUZZ_CHECK(out == REFUSAL_ANSWER && rc == 0);
    return 0;
  }
  FUZZ_CHECK(out != REFUSAL_ANSWER);

  std::string name;
  ref_value(q, "name", 96, &name);
  if (!ref_name_ok(name)) {
    FUZZ_CHECK(out.compare(0, 25, "Status: 400 Bad Request\r\n") == 0);
    check_json_answer(out, rc);
    return 0;
  }
  if (out.compare(0, 24, "Content-Type: text/plain") == 0) {
    check_metrics_answer(out, rc);
    return 0;
  }
  if (out.compare(0, 38, "Content-Type: text/html; charset=utf-8") == 0) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(out.find("\r\n\r\n") != std::string::npos);
    return 0;
  }
  check_json_answer(out, rc);
  return 0;
}
