// fake-refresh: a stand-in for the refresh CLI.
//
//   fake-refresh --credentials-file "path" --force
//
// Scripted mode (tests) answers from FAKE_DIR/refresh.*, with "{creds}" in
// refresh.copy standing for the path given; demo mode (FAKE_DEMO set) renews
// the token cache when the credential file exists. See README.md.
#include <cstdio>
#include <string>

#include "fake_common.h"

int main(int argc, char **argv) {
  fake::Call call = fake::make_call("refresh", argc, argv);
  fake::log_call(call);
  bool given = false;
  std::string creds = fake::arg_value(call, "--credentials-file", &given);
  if (!fake::env_set("FAKE_DEMO")) return fake::run_scripted("refresh", creds, fake::fs::path(creds).stem().string());

  std::string text;
  if (!given || !fake::read_text(creds, text)) {
    std::printf("{\"error\":\"no credentials\"}\n");
    return 1;
  }
  long long now = fake::now_seconds();
  std::string token = "tid=demo;exp=" + std::to_string(now + 1500);
  if (!fake::write_text(fake::token_cache_path(),
                        "{\"token\":" + fake::json_quote(token) + ",\"expires_at\":" + std::to_string(now + 1500) + "}\n")) {
    std::printf("{\"error\":\"cannot write the token cache\"}\n");
    return 1;
  }
  std::printf("{\"access_token\":%s,\"expires_at\":%lld}\n", fake::json_quote(token).c_str(), now + 1500);
  return 0;
}
