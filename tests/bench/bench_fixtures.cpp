// bench-fixtures: the state files that scripts/bench measures the program on.
//
//   bench-fixtures OUT_DIR
//
// Writes, below OUT_DIR (created, with its parents, when missing):
//
//   ordinary/home/  a signed-in node as the login CLI leaves it: a small
//                   credential file, Copilot's config file, the token cache,
//                   a profile file and two named accounts;
//   worst/home/     the same files at the sizes the program still reads
//                   whole: an 8 MiB credential file, an 8 MiB config file, an
//                   8 MiB token cache and 64 named account files of 1 MiB;
//   cli/            FAKE_DIR for the stand-in login CLI: its --status answer.
//
// The big files are valid JSON whose every byte the program has to look at:
// the members it reads come last (or not at all), so each key search runs to
// the end; the bulk is members of the outermost object (keys the scanner
// decodes and compares) holding nested objects, arrays, numbers, literals and
// strings with escapes, the way a large JSON document looks. The content is
// the same at every run (no clock, no randomness), so runs compare.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace {

constexpr size_t MIB = 1024 * 1024;
// The largest file the program reads whole; one byte more and it is skipped.
constexpr size_t READ_MAX = 8 * MIB;

[[noreturn]] void die(const char *what, const std::string &path) {
  std::fprintf(stderr, "bench-fixtures: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

void make_dirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create", part);
  }
}

void write_file(const std::string &path, const std::string &text) {
  make_dirs(path.substr(0, path.rfind('/')));
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write", path);
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) die("cannot write", path);
}

// One member of the outermost object, ending with a comma.
void add_record(std::string &out, unsigned n) {
  char rec[512];
  std::snprintf(rec, sizeof rec,
                "\"entry_%06u\":{\"id\":%u,\"kind\":\"device\",\"at\":\"2024-05-%02uT12:%02u:00Z\","
                "\"tags\":[\"cli\",\"bench\",%u],\"ok\":%s,\"ratio\":0.%03u,\"parent\":null,"
                "\"note\":\"C:\\\\Users\\\\ann \\\"quoted\\\" caf\\u00e9 \\ud83d\\ude00 {not [a] bracket}\"},\n",
                n, n, 1 + n % 28, n % 60, n % 7, (n % 3) ? "true" : "false", n % 1000);
  out += rec;
}

// `head`, records, then `tail`, padded with one string member so that the
// whole text is exactly `size` bytes.
std::string big_json(size_t size, const char *head, const char *tail) {
  std::string out = head;
  const std::string pad_open = "\"padding\":\"";
  const std::string pad_close = "\",";
  size_t fixed = std::strlen(tail) + pad_open.size() + pad_close.size();
  for (unsigned n = 0;; n++) {
    std::string rec;
    add_record(rec, n);
    if (out.size() + rec.size() + fixed > size) break;
    out += rec;
  }
  out += pad_open;
  out.append(size - out.size() - std::strlen(tail) - pad_close.size(), 'x');
  out += pad_close;
  out += tail;
  if (out.size() != size) {
    std::fprintf(stderr, "bench-fixtures: sized %zu, wanted %zu\n", out.size(), size);
    std::exit(1);
  }
  return out;
}

// A far-off expiry, so every run reports the same "not expired" state.
constexpr const char *EXPIRES = "4102444800";

void write_ordinary(const std::string &home) {
  const std::string copilot = home + "/.copilot/";
  write_file(copilot + ".credentials.json",
             "{\"github_token\":\"gho_16C7e42F292c6912E7710c838347Ae178B4a\",\"login\":\"bench-user\","
             "\"scope\":\"read:user\"}\n");
  write_file(copilot + "config.json",
             "{\n  \"banner\": \"never\",\n  \"render_markdown\": true,\n  \"theme\": \"auto\",\n"
             "  \"trusted_folders\": [\"/srv/bot\"],\n  \"lastLoggedInUser\": {\n"
             "    \"host\": \"https://github.com\",\n    \"login\": \"bench-user\"\n  },\n"
             "  \"loggedInUsers\": [{\"host\": \"https://github.com\", \"login\": \"bench-user\"}]\n}\n");
  write_file(copilot + ".copilot-token-cache.json",
             std::string("{\"token\":\"tid=bench;exp=") + EXPIRES + "\",\"expires_at\":" + EXPIRES + "}\n");
  write_file(copilot + "accounts/work.json",
             "{\"github_token\":\"gho_Work42F292c6912E7710c838347Ae178B4a\",\"login\":\"bench-work\"}\n");
  write_file(copilot + "accounts/personal.json", "{\"login\":\"bench-home\"}\n");
  write_file(home + "/.claude/drevalin-env/copilot.txt", "# bench profile\nMODEL=gpt-4.1\n");
}

void write_worst(const std::string &home) {
  const std::string copilot = home + "/.copilot/";
  // No "github_token" at all, so the token test also runs its byte search
  // over the whole text; "token", "scope" and "login" are the last members.
  const char *creds_tail = "\"token\":\"gho_16C7e42F292c6912E7710c838347Ae178B4a\",\"scope\":\"read:user\","
                           "\"login\":\"bench-user\"}\n";
  write_file(copilot + ".credentials.json", big_json(READ_MAX, "{", creds_tail));
  write_file(copilot + "config.json",
             big_json(READ_MAX, "{\"banner\":\"never\",",
                      "\"lastLoggedInUser\":{\"host\":\"https://github.com\",\"login\":\"bench-user\"}}\n"));
  write_file(copilot + ".copilot-token-cache.json",
             big_json(READ_MAX, "{", (std::string("\"token\":\"tid=bench\",\"expires_at\":") + EXPIRES + "}\n").c_str()));
  const std::string account = big_json(MIB, "{", creds_tail);
  for (int i = 0; i < 64; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "accounts/acct%02d.json", i);
    write_file(copilot + name, account);
  }
  write_file(home + "/.claude/drevalin-env/copilot.txt", "# bench profile\nMODEL=gpt-4.1\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || !argv[1][0]) {
    std::fprintf(stderr, "usage: bench-fixtures OUT_DIR\n");
    return 2;
  }
  std::string out = argv[1];
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  write_ordinary(out + "/ordinary/home");
  write_worst(out + "/worst/home");
  write_file(out + "/cli/status.out",
             "{\"logged_in\":true,\"pending\":false,\"account\":\"default\",\"identity\":\"bench-user\"}\n");
  return 0;
}
