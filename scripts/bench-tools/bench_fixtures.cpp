// bench-fixtures: the state files that scripts/bench measures the program on.
//
//   bench-fixtures OUT_DIR
//
// Writes, below OUT_DIR (created, with its parents, when missing):
//
//   ordinary/home/  a signed-in node as the login CLI leaves it: a small
//                   credential file, Copilot's config file, the token cache,
//                   a profile file and two named accounts;
//   worst/SHAPE/home/  the same files at the sizes the program still reads
//                   whole, for each shape of JSON below: an 8 MiB credential
//                   file, an 8 MiB config file, an 8 MiB token cache and 64
//                   named account files of 1 MiB; worst/shapes lists the
//                   shapes in order;
//   cli/            FAKE_DIR for the stand-in login CLI: its --status answer.
//
// The big files are valid JSON whose every byte the program has to look at
// before it finds what it reads: those members come last in most shapes (first
// or in the middle in two), and no file holds a "github_token". The bulk
// takes one shape a file: dense nested records, long strings, long keys, runs
// of escapes, runs of blanks, long numbers, deep nesting, many small members
// (among them near misses of the keys read) or arrays of strings. The content
// is the same at every run (no clock, a fixed pseudo-random sequence), so
// runs compare.
#include <cerrno>
#include <cstdint>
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

// A fixed sequence of pseudo-random numbers, so that every run writes the
// same bytes while the records still differ from one another.
struct Noise {
  uint32_t state = 2463534242u;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  char letter() { return "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_"[next() % 66]; }
  void letters(std::string &out, size_t n) {
    for (size_t i = 0; i < n; i++) out += letter();
  }
};

// Appends one member of the outermost object, ending with a comma.
using Record = void (*)(std::string &out, unsigned n, Noise &noise);

// Nested objects of strings with escapes, numbers, literals and an array.
void dense_record(std::string &out, unsigned n, Noise &) {
  char rec[512];
  std::snprintf(rec, sizeof rec,
                "\"entry_%06u\":{\"id\":%u,\"kind\":\"device\",\"at\":\"2024-05-%02uT12:%02u:00Z\","
                "\"tags\":[\"cli\",\"bench\",%u],\"ok\":%s,\"ratio\":0.%03u,\"parent\":null,"
                "\"note\":\"C:\\\\Users\\\\ann \\\"quoted\\\" caf\\u00e9 \\ud83d\\ude00 {not [a] bracket}\"},\n",
                n, n, 1 + n % 28, n % 60, n % 7, (n % 3) ? "true" : "false", n % 1000);
  out += rec;
}

// Long string values at the outermost level, no escapes.
void long_string_record(std::string &out, unsigned n, Noise &noise) {
  char key[32];
  std::snprintf(key, sizeof key, "\"text_%06u\":\"", n);
  out += key;
  noise.letters(out, 8000 + noise.next() % 8000);
  out += "\",";
}

// Long keys (some of them with escapes) with short values.
void long_key_record(std::string &out, unsigned n, Noise &noise) {
  out += '"';
  noise.letters(out, 1000 + noise.next() % 3000);
  if (n % 2) out += "\\u00e9\\\"";
  char tail[48];
  std::snprintf(tail, sizeof tail, "_%06u\":%u,", n, n);
  out += tail;
}

// Runs of escapes in keys and values: quotes, backslashes (runs of odd and
// even length), \u escapes with and without surrogate pairs.
void escape_record(std::string &out, unsigned n, Noise &noise) {
  static const char *const runs[] = {"\\\"", "\\\\", "\\\\\\\"", "\\u00e9", "\\ud83d\\ude00", "\\uD83D",
                                     "\\n\\t", "\\/"};
  char key[64];
  std::snprintf(key, sizeof key, "\"k\\u0065y\\\\\\\"%06u\":\"", n);
  out += key;
  for (int i = 0, count = 100 + (int)(noise.next() % 400); i < count; i++) {
    const char *run = runs[noise.next() % 8];
    for (int r = 1 + (int)(noise.next() % 6); r > 0; r--) out += run;
  }
  out += "\",";
}

// Long runs of blanks and newlines between and inside members.
void blank_record(std::string &out, unsigned n, Noise &noise) {
  out += '\n';
  out.append(noise.next() % 600, ' ');
  char rec[160];
  std::snprintf(rec, sizeof rec,
                "\"member_%06u\" \t :\r\n  {  \"x\" :  %u ,\n    \"y\" :\t[ 1 ,  2 ,\n\n 3 ] ,  \"z\" : \"v\"  }  ,", n,
                n);
  out += rec;
  for (int i = (int)(noise.next() % 40); i > 0; i--) out += "\n \t\r\n  ";
}

// Long numbers, at the outermost level and in arrays.
void number_record(std::string &out, unsigned n, Noise &noise) {
  char key[32];
  std::snprintf(key, sizeof key, "\"number_%06u\":-", n);
  out += key;
  out += (char)('1' + noise.next() % 9);
  for (int i = 200 + (int)(noise.next() % 800); i > 0; i--) out += (char)('0' + noise.next() % 10);
  out += ".5e-300,\"list\":[";
  for (int i = 0; i < 40; i++) {
    if (i) out += ',';
    char num[40];
    std::snprintf(num, sizeof num, "%u.%u%u", noise.next(), noise.next(), noise.next());
    out += num;
  }
  out += "],";
}

// Deep nesting: every member holds objects and arrays 300 levels deep.
void deep_record(std::string &out, unsigned n, Noise &) {
  char key[32];
  std::snprintf(key, sizeof key, "\"deep_%06u\":", n);
  out += key;
  for (int i = 0; i < 300; i++) out += (i % 2) ? "[" : "{\"a\":";
  out += "\"leaf\"";
  for (int i = 299; i >= 0; i--) out += (i % 2) ? "]" : "}";
  out += ',';
}

// Many small members, among them near misses of the keys the program reads:
// as long as they are, or differing in the last byte.
void small_record(std::string &out, unsigned n, Noise &noise) {
  char rec[96];
  switch (n % 6) {
    case 0: std::snprintf(rec, sizeof rec, "\"m%06u\":%u,", n, noise.next() % 1000); break;
    case 1: std::snprintf(rec, sizeof rec, "\"s%u\":\"v\",", n % 1000); break;
    case 2: std::snprintf(rec, sizeof rec, "\"scopf\":%u,", n); break;
    case 3: std::snprintf(rec, sizeof rec, "\"logim\":\"x\","); break;
    case 4: std::snprintf(rec, sizeof rec, "\"expires_ax\":true,"); break;
    default: std::snprintf(rec, sizeof rec, "\"t\":null,"); break;
  }
  out += rec;
}

// Arrays of strings.
void string_array_record(std::string &out, unsigned n, Noise &noise) {
  char key[32];
  std::snprintf(key, sizeof key, "\"list_%06u\":[", n);
  out += key;
  for (int i = 0, count = 20 + (int)(noise.next() % 60); i < count; i++) {
    out += i ? ",\"" : "\"";
    noise.letters(out, 1 + noise.next() % 24);
    if (noise.next() % 4 == 0) out += "\\\"";
    out += '"';
  }
  out += "],";
}

// Where the members the program reads stand in a file.
enum Place { FIRST, MIDDLE, LAST };

struct Shape {
  const char *name;
  Record record;
  Place place;
};

const Shape SHAPES[] = {
    {"dense", dense_record, LAST},          {"long-strings", long_string_record, LAST},
    {"long-keys", long_key_record, LAST},   {"escapes", escape_record, LAST},
    {"blanks", blank_record, LAST},         {"numbers", number_record, LAST},
    {"deep", deep_record, LAST},            {"small-members", small_record, LAST},
    {"string-arrays", string_array_record, LAST}, {"keys-first", small_record, FIRST},
    {"keys-middle", small_record, MIDDLE},
};

// A text of exactly `size` bytes: "{", the members the program reads
// (`wanted`, without braces) where `place` puts them, records in between, and
// one string member that pads the text to its size.
std::string big_json(size_t size, const std::string &prefix, const std::string &wanted, const Shape &shape) {
  Noise noise;
  const std::string pad_open = "\"padding\":\"";
  const std::string tail = (shape.place == LAST ? wanted : std::string("\"end\":0")) + "}\n";
  std::string out = "{" + prefix;
  if (shape.place == FIRST) out += wanted + ",";
  // Room for the padding member, the tail and the members still to come.
  size_t fixed = pad_open.size() + 2 + tail.size() + wanted.size() + 1;
  bool middle_done = shape.place != MIDDLE;
  std::string rec;
  for (unsigned n = 0;; n++) {
    if (!middle_done && out.size() >= size / 2) {
      out += wanted + ",";
      middle_done = true;
    }
    rec.clear();
    shape.record(rec, n, noise);
    if (out.size() + rec.size() + fixed > size) break;
    out += rec;
  }
  out += pad_open;
  out.append(size - out.size() - 2 - tail.size(), 'x');
  out += "\",";
  out += tail;
  if (out.size() != size) {
    std::fprintf(stderr, "bench-fixtures: %s sized %zu, wanted %zu\n", shape.name, out.size(), size);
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

void write_worst(const std::string &home, const Shape &shape) {
  const std::string copilot = home + "/.copilot/";
  // No "github_token" at all, so the token test also runs its byte search
  // over the whole text when the token comes last.
  const std::string creds = "\"token\":\"gho_16C7e42F292c6912E7710c838347Ae178B4a\",\"scope\":\"read:user\","
                            "\"login\":\"bench-user\"";
  write_file(copilot + ".credentials.json", big_json(READ_MAX, "", creds, shape));
  write_file(copilot + "config.json",
             big_json(READ_MAX, "\"banner\":\"never\",",
                      "\"lastLoggedInUser\":{\"host\":\"https://github.com\",\"login\":\"bench-user\"}", shape));
  write_file(copilot + ".copilot-token-cache.json",
             big_json(READ_MAX, "", std::string("\"token\":\"tid=bench\",\"expires_at\":") + EXPIRES, shape));
  const std::string account = big_json(MIB, "", creds, shape);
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
  std::string names;
  for (const Shape &shape : SHAPES) {
    write_worst(out + "/worst/" + shape.name + "/home", shape);
    names += std::string(shape.name) + "\n";
  }
  write_file(out + "/worst/shapes", names);
  write_file(out + "/cli/status.out",
             "{\"logged_in\":true,\"pending\":false,\"account\":\"default\",\"identity\":\"bench-user\"}\n");
  return 0;
}
