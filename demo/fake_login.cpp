// fake-login: a stand-in for the login CLI.
//
//   fake-login --start [--force] [--name "n"]
//   fake-login --poll [--name "n"]
//   fake-login --cancel [--name "n"]
//   fake-login --status [--name n]
//
// Scripted mode (tests) answers from FAKE_DIR/<verb>.*; demo mode (FAKE_DEMO
// set) carries a whole device login against the home folder. See README.md.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fake_common.h"

namespace {

using fake::fs::path;

const char *verb_of(const fake::Call &call) {
  if (call.args.empty()) return nullptr;
  const std::string &a = call.args[0];
  if (a == "--start") return "start";
  if (a == "--poll") return "poll";
  if (a == "--cancel") return "cancel";
  if (a == "--status") return "status";
  return nullptr;
}

long long env_number(const char *name, long long dflt) {
  std::string v = fake::env(name);
  if (v.empty()) return dflt;
  char *end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  return (end && *end == '\0') ? n : dflt;
}

int answer(const std::string &json, int code = 0) {
  std::printf("%s\n", json.c_str());
  return code;
}

// ---- Demo mode ------------------------------------------------------------------

// The pending login of one account, kept in the demo state folder.
struct Pending {
  std::string code;
  long long polls = 0;
  long long started = 0;
};

std::string account_label(const std::string &name) { return name.empty() ? "default" : name; }

path pending_state_path(const std::string &name) {
  return fake::demo_state_dir() / ("demo-pending-" + account_label(name) + ".txt");
}

bool load_pending(const std::string &name, Pending &p) {
  std::string text;
  if (!fake::read_text(pending_state_path(name), text)) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "code") p.code = value;
    if (key == "polls") p.polls = std::atoll(value.c_str());
    if (key == "started") p.started = std::atoll(value.c_str());
  }
  return !p.code.empty();
}

bool save_pending(const std::string &name, const Pending &p) {
  return fake::write_text(pending_state_path(name), "code=" + p.code + "\npolls=" + std::to_string(p.polls) +
                                                        "\nstarted=" + std::to_string(p.started) + "\n");
}

void drop_pending(const std::string &name) {
  fake::remove_file(pending_state_path(name));
  fake::remove_file(fake::pending_marker_for(name));
}

// Eight letters from the alphabet device codes use, as "WDJB-MJHT".
std::string new_user_code() {
  static const char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, (int)sizeof letters - 2);
  std::string code;
  for (int i = 0; i < 8; i++) {
    if (i == 4) code += '-';
    code += letters[pick(gen)];
  }
  return code;
}

const long long EXPIRES_IN = 900;

long long demo_interval() {
  long long n = env_number("FAKE_DEMO_INTERVAL", 5);
  return n > 0 ? n : 5;
}

int demo_start(const std::string &name, bool force) {
  path creds = fake::creds_path_for(name);
  std::string existing;
  if (!force && fake::read_text(creds, existing))
    return answer("{\"ok\":false,\"error\":\"exists\",\"detail\":" +
                      fake::json_quote("credentials already exist at " + creds.string() + "; use --force to replace them") +
                      "}",
                  1);
  Pending p;
  p.code = new_user_code();
  p.started = fake::now_seconds();
  if (!save_pending(name, p))
    return answer("{\"ok\":false,\"error\":\"state\",\"detail\":\"cannot write the demo state folder\"}", 1);
  std::string marker = "{\"account\":" + fake::json_quote(account_label(name)) + ",\"user_code\":" +
                       fake::json_quote(p.code) + ",\"started\":" + std::to_string(p.started) + "}\n";
  fake::write_text(fake::pending_marker_for(name), marker);
  return answer("{\"ok\":true,\"flow\":\"device_code\",\"verify_url\":\"https://github.com/login/device\","
                "\"user_code\":" +
                fake::json_quote(p.code) + ",\"interval\":" + std::to_string(demo_interval()) +
                ",\"expires_in\":" + std::to_string(EXPIRES_IN) + "}");
}

int demo_poll(const std::string &name) {
  Pending p;
  if (!load_pending(name, p))
    return answer("{\"ok\":false,\"error\":\"no_pending\",\"detail\":\"no device login is pending; start again\"}", 1);
  long long now = fake::now_seconds();
  if (now - p.started >= EXPIRES_IN) {
    drop_pending(name);
    return answer("{\"ok\":false,\"error\":\"expired_token\",\"detail\":\"the device code has expired; start again\"}",
                  1);
  }
  p.polls++;
  if (p.polls <= env_number("FAKE_DEMO_POLLS", 2)) {
    save_pending(name, p);
    return answer("{\"ok\":true,\"state\":\"pending\",\"interval\":" + std::to_string(demo_interval()) + "}");
  }
  std::string outcome = fake::env("FAKE_DEMO_OUTCOME");
  if (outcome == "denied") {
    drop_pending(name);
    return answer("{\"ok\":false,\"error\":\"access_denied\",\"detail\":\"the login was refused on GitHub\"}", 1);
  }
  if (outcome == "expired") {
    drop_pending(name);
    return answer("{\"ok\":false,\"error\":\"expired_token\",\"detail\":\"the device code has expired; start again\"}",
                  1);
  }
  std::string creds = "{\"github_token\":\"gho_demo" + p.code.substr(0, 4) + p.code.substr(5) +
                      "\",\"login\":\"demo-user\",\"scope\":\"read:user\"}\n";
  if (!fake::write_text(fake::creds_path_for(name), creds))
    return answer("{\"ok\":false,\"error\":\"write_failed\",\"detail\":\"cannot write the credentials file\"}", 1);
  fake::write_text(fake::token_cache_path(), "{\"token\":\"tid=demo\",\"expires_at\":" + std::to_string(now + 1500) + "}\n");
  drop_pending(name);
  return answer("{\"ok\":true,\"state\":\"done\"}");
}

int demo_cancel(const std::string &name) {
  drop_pending(name);
  return answer("{\"ok\":true}");
}

int demo_status(const std::string &name) {
  std::string text;
  std::string identity;
  bool logged_in = fake::read_text(fake::creds_path_for(name), text) &&
                   !fake::json_string_member(text, "github_token").empty();
  if (logged_in) identity = fake::json_string_member(text, "login");
  Pending p;
  bool pending = load_pending(name, p) && fake::now_seconds() - p.started < EXPIRES_IN;
  return answer(std::string("{\"logged_in\":") + (logged_in ? "true" : "false") +
                ",\"pending\":" + (pending ? "true" : "false") + ",\"account\":" +
                fake::json_quote(account_label(name)) + ",\"identity\":" + fake::json_quote(identity) + "}");
}

}  // namespace

int main(int argc, char **argv) {
  fake::Call call = fake::make_call("login", argc, argv);
  fake::log_call(call);
  const char *verb = verb_of(call);
  if (!verb) {
    std::fprintf(stderr, "usage: fake-login --start|--poll|--cancel|--status [--force] [--name n]\n");
    return answer("{\"ok\":false,\"error\":\"usage\",\"detail\":\"expected --start, --poll, --cancel or --status\"}", 2);
  }
  if (!fake::env_set("FAKE_DEMO")) return fake::run_scripted(verb, "", fake::arg_value(call, "--name"));

  std::string name = fake::arg_value(call, "--name");
  std::string v = verb;
  if (v == "start") return demo_start(name, fake::has_arg(call, "--force"));
  if (v == "poll") return demo_poll(name);
  if (v == "cancel") return demo_cancel(name);
  return demo_status(name);
}
