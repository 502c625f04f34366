// fuzz_answers: the JSON line picked out of arbitrary tool output, and the
// start, poll and refresh answers built from it.
//
// Input: the tool's standard output, byte for byte. It is captured the way
// the tool runner captures a pipe (pieces of at most 2047 bytes, a NUL ends
// its piece, 256 KiB cap, trailing white space trimmed). The first byte also
// picks the run result for one extra pass, so the "not run" answers are
// reached too.
#include "actions/actions.h"
#include "fuzz_common.h"
#include "tools/tools.h"

namespace {

// The runner's capture, over a memory stream instead of a pipe.
void capture_like_runner(const uint8_t *data, size_t size, Buf *out) {
  FILE *in = fmemopen((void *)data, size, "rb");
  if (!in) abort();
  char piece[2048];
  size_t total = 0;
  while (fgets(piece, sizeof piece, in)) {
    size_t n = strlen(piece);
    total += n;
    if (total > CAPTURE_MAX) break;
    buf_add(out, piece, n);
  }
  fclose(in);
  size_t n = out->len;
  for (; n > 0; n--) {
    char c = buf_text(out)[n - 1];
    if (c != ' ' && (c < '\t' || c > '\r')) break;
  }
  buf_cut(out, n);
}

void check_last_line(const Buf *cap) {
  char *line = last_json_line(cap);
  if (!cap->data || cap->len == 0) {
    FUZZ_CHECK(line == nullptr);
    return;
  }
  const char *d = cap->data;
  // Reference: the last line start holding "{".
  const char *want = nullptr;
  for (size_t i = 0; i < cap->len; i++)
    if ((i == 0 || d[i - 1] == '\n') && d[i] == '{') want = d + i;
  FUZZ_CHECK(line == want);
}

// A start or poll that the CLI answered fails with the action's own failure
// code (start's "exists" too), or with the CLI's code when that is none of
// the program's: never with a code of the program's that says something
// else happened.
void check_code_is_the_clis(int which, const std::string &body) {
  const std::string head = "{\"ok\":false,\"error\":\"";
  FUZZ_CHECK(body.compare(0, head.size(), head) == 0);
  size_t end = body.find('"', head.size());
  std::string code = body.substr(head.size(), end - head.size());
  if (!own_error_code(code.c_str())) return;  // the CLI's own (escaped or not, none is ours)
  FUZZ_CHECK(code == (which == 0 ? "start_failed" : "poll_failed") || (which == 0 && code == "exists"));
}

void answer(int which, int ran, const Buf *cap) {
  out_begin();
  int rc = 0;
  switch (which) {
    case 0: rc = start_answer(ran, cap); break;
    case 1: rc = poll_or_status_answer("", ran, cap); break;
    case 2: rc = poll_or_status_answer("work", ran, cap); break;
    default: rc = refresh_answer("", ran, cap); break;
  }
  std::string out = out_end();
  std::string body = check_json_answer(out, rc);
  if (ran <= 0) FUZZ_CHECK(body.find("\"cli_unavailable\"") != std::string::npos);
  if (which == 0 && rc == 0) FUZZ_CHECK(body.find(",\"user_code\":\"\"") == std::string::npos);
  if (which < 3 && rc == 1 && ran == RUN_ANSWERED) check_code_is_the_clis(which, body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string home = scratch_home();
  // A logged-in default account, so that done polls and refreshes succeed.
  put_file(home + "/.copilot/.credentials.json", Field{true, "{\"github_token\":\"gho_fuzz\"}"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Buf cap = BUF_INIT;
  capture_like_runner(data, size, &cap);
  check_last_line(&cap);
  for (int which = 0; which < 4; which++) answer(which, RUN_ANSWERED, &cap);
  if (size > 0 && data[0] % 8 == 0) answer(data[0] % 32 / 8, data[0] & 0x20 ? RUN_NOT_FOUND : RUN_NOT_STARTED, &cap);
  buf_free(&cap);
  return 0;
}
