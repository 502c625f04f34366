// fake_common.h: what the stand-in login and refresh CLIs share.
//
// Standard library only, so the fakes build wherever the program does.
#ifndef VG_FAKE_COMMON_H
#define VG_FAKE_COMMON_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fake {

namespace fs = std::filesystem;

// The environment value of `name`, or "" when unset.
std::string env(const char *name);
// 1 when `name` is set (to any value, the empty one included).
int env_set(const char *name);

// ---- Files --------------------------------------------------------------------

// The whole file in `out`; false when it cannot be read.
bool read_text(const fs::path &path, std::string &out);
// Writes `data` to `path` through a temporary file and a rename, so that a
// reader never sees half a file; creates the parent folders. false on failure.
bool write_text(const fs::path &path, const std::string &data);
// Copies `src` over `dst`, creating dst's parent folders.
bool copy_into(const fs::path &src, const fs::path &dst);
// Removes `path` if it is there.
void remove_file(const fs::path &path);

// ---- JSON ---------------------------------------------------------------------

// `s` as a JSON string literal, quotes included. Bytes from 0x80 up pass
// unchanged, so the log shows exactly the bytes that arrived.
std::string json_quote(const std::string &s);
// The string value of "key" in a flat JSON object, or "" when there is none.
std::string json_string_member(const std::string &text, const std::string &key);

// ---- The call -----------------------------------------------------------------

struct Call {
  std::string program;            // "login" or "refresh"
  std::vector<std::string> args;  // argv[1..]
};

Call make_call(const char *program, int argc, char **argv);
// The value after `flag`, or "" (found = false) when the flag is absent.
std::string arg_value(const Call &call, const char *flag, bool *found = nullptr);
bool has_arg(const Call &call, const char *flag);

// Appends the call as one JSON array line to FAKE_DIR/calls.log (when FAKE_DIR is set).
void log_call(const Call &call);

// Scripted mode: FAKE_DIR/<verb>.copy, .out, .err, .sleep, .stall, .exit.
// Returns the exit code. `creds` replaces "{creds}" in copy destinations.
// When any file of <verb>@<variant> exists, those files script the call
// instead: the variant is the account name (login) or the credential
// file's stem (refresh), so one FAKE_DIR can script accounts differently.
int run_scripted(const std::string &verb, const std::string &creds, const std::string &variant = "");

// ---- Where the real tools keep their files -------------------------------------

// The home folder as the program finds it: HOME on POSIX; USERPROFILE, else
// HOMEDRIVE + HOMEPATH on Windows. "" when none.
std::string home();
// COPILOT_CREDS_PATH's folder, else home/.copilot.
fs::path copilot_dir();
// COPILOT_CREDS_PATH, else copilot_dir/.credentials.json.
fs::path default_creds_path();
// COPILOT_ACCOUNTS_DIR, else copilot_dir/accounts.
fs::path accounts_dir();
// The credential file of `name` ("" for the default account).
fs::path creds_path_for(const std::string &name);
// COPILOT_PENDING_DIR, else home/.claude/.login-pending.
fs::path pending_dir();
// The pending marker of `name` ("" for the default account).
fs::path pending_marker_for(const std::string &name);
fs::path token_cache_path();
// The demo state folder: FAKE_DIR, else home/.fake-copilot-demo, else a
// folder in the system's temp folder.
fs::path demo_state_dir();

int64_t now_seconds();

}  // namespace fake

#endif
