// fuzz_creds: the credential scan (token test, scope, login) on arbitrary
// text and keys.
//
// Input: the credential text; after a record separator, an extra key for
// the token test.
#include "fuzz_common.h"
#include "status/status.h"

namespace {

void check_status_strings(const Status &st) {
  FUZZ_CHECK(strnlen(st.user, sizeof st.user) < sizeof st.user);
  FUZZ_CHECK(strnlen(st.scope, sizeof st.scope) < sizeof st.scope);
  FUZZ_CHECK(st.logged_in == 0 || st.logged_in == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Field> f = split_fields(data, size, 2);
  char *text = exact_copy(f[0].bytes);

  int gh = scan_token(text, "github_token");
  int tok = scan_token(text, "token");
  FUZZ_CHECK(gh == 0 || gh == 1);
  FUZZ_CHECK(tok == 0 || tok == 1);
  if (f[1].present) {
    char *key = exact_copy(f[1].bytes);
    int k = scan_token(text, key);
    FUZZ_CHECK(k == 0 || k == 1);
    free(key);
  }
  FUZZ_CHECK(scan_token(nullptr, "token") == 0);

  Status st;
  memset(&st, 0, sizeof st);
  scan_creds(text, &st);
  check_status_strings(st);
  FUZZ_CHECK(st.logged_in == (gh || tok || strstr(text, "gho_") != nullptr));

  // A user already set is never replaced; a scope already set only by a
  // non-empty one.
  Status pre;
  memset(&pre, 0, sizeof pre);
  strcpy(pre.user, "keep");
  strcpy(pre.scope, "old");
  scan_creds(text, &pre);
  check_status_strings(pre);
  FUZZ_CHECK(strcmp(pre.user, "keep") == 0);
  FUZZ_CHECK(pre.scope[0] != '\0');
  FUZZ_CHECK(pre.logged_in == st.logged_in);

  Status untouched;
  memset(&untouched, 0, sizeof untouched);
  scan_creds(nullptr, &untouched);
  FUZZ_CHECK(untouched.logged_in == 0 && untouched.user[0] == '\0');
  free(text);
  return 0;
}
