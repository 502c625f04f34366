// fuzz_profile: the profile file reader, through the status collection, on
// arbitrary file content, against a plain reference of its rule (the last
// "MODEL=" line of 1 to 511 bytes, trailing blanks cut, value cut to 95
// bytes between characters).
#include "fuzz_common.h"
#include "status/status.h"

namespace {

std::string ref_model(const std::string &content) {
  std::string text(content.c_str());  // a NUL ends the text
  std::string model;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, stop - start);
    if (!line.empty() && line.size() <= 511) {
      while (!line.empty() && strchr(" \t\r\n", line.back())) line.pop_back();
      if (line.compare(0, 6, "MODEL=") == 0) model = line.substr(6, ref_cut(line.substr(6), 95));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &home = scratch_home();
  std::string content((const char *)data, size);
  put_file(home + "/.claude/drevalin-env/copilot.txt", Field{true, content});
  Status st;
  collect_status(&st, "");
  FUZZ_CHECK(st.profile_exists == 1);
  FUZZ_CHECK(strnlen(st.profile_model, sizeof st.profile_model) < sizeof st.profile_model);
  FUZZ_CHECK(ref_model(content) == st.profile_model);
  FUZZ_CHECK(st.cli_present == 0 && st.logged_in == 0);
  return 0;
}
