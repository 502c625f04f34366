// fuzz_cmdline: random argument vectors through the Windows command-line
// builders, read back with the reference of Microsoft's documented rules
// (win_cmdline_reference.h): the C runtime's splitting for a program's
// line; for a batch file's, cmd.exe's reading (no special byte outside
// quotes, no variable that could expand) and then the runtime's splitting.
// A vector the builders refuse must be one they have to refuse.
//
// Input: the words of the vector split by 0x1E, the first the program's
// name (and the batch file's path), at most 16 others; NUL bytes, which no
// argument can hold, are dropped.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "platform/win_cmdline.h"
#include "win_cmdline_reference.h"

namespace {

const char CMD_EXE[] = "C:\\Windows\\system32\\cmd.exe";

std::vector<std::string> words_of(const uint8_t *data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; i++) {
    char c = (char)data[i];
    if (c == FIELD_SEP) {
      if (words.size() == 17) break;
      words.emplace_back();
    } else if (c != '\0') {
      words.back() += c;
    }
  }
  return words;
}

std::vector<const char *> argv_of(const std::vector<std::string> &words) {
  std::vector<const char *> v;
  for (const std::string &w : words) v.push_back(w.c_str());
  v.push_back(nullptr);
  return v;
}

bool holds(const std::string &s, const char *bytes) { return s.find_first_of(bytes) != std::string::npos; }

// The most bytes a vector can take in a line, each byte written as at most
// `per_byte`, with quotes and blanks around each word: a refusal for want
// of room below that is a fault.
size_t room_needed(const std::vector<std::string> &words, size_t per_byte) {
  size_t n = 64;
  for (const std::string &w : words) n += w.size() * per_byte + 4;
  return n;
}

void check_program(const std::vector<std::string> &words) {
  static CmdLine l;
  cmdline_start(&l);
  int ok = program_line(&l, argv_of(words).data());
  if (holds(words[0], "\"")) {
    FUZZ_CHECK(!ok);
    return;
  }
  if (!ok) {
    FUZZ_CHECK(!l.ok && room_needed(words, 2) > CMDLINE_SIZE);
    return;
  }
  FUZZ_CHECK(l.len == strlen(l.text));
  FUZZ_CHECK(crt_pair_free(l.text));
  FUZZ_CHECK(crt_split(l.text) == words);
}

void check_batch(const std::vector<std::string> &words) {
  static CmdLine l;
  cmdline_start(&l);
  const std::string &path = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  int ok = batch_line(&l, CMD_EXE, path.c_str(), argv_of(words).data());
  bool must_refuse = holds(path, "\"\r\n") || (!path.empty() && path.back() == '\\');
  for (const std::string &a : args) must_refuse |= holds(a, "\"\r\n");
  if (must_refuse) {
    FUZZ_CHECK(!ok);
    return;
  }
  if (!ok) {
    FUZZ_CHECK(!l.ok && room_needed(words, 8) > CMDLINE_SIZE);  // a % takes 8 bytes
    return;
  }
  std::string fault = batch_line_fault(l.text, CMD_EXE, path, args);
  if (!fault.empty()) fprintf(stderr, "batch line: %s\n%s\n", fault.c_str(), l.text);
  FUZZ_CHECK(fault.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words = words_of(data, size);
  check_program(words);
  check_batch(words);
  return 0;
}
