// status.h: the status of one account, gathered from every source, and its
// JSON members.
//
// A Status is a plain fixed-size record owned by the caller; collect_status
// zero-fills it and rebuilds it whole. Text fields are always NUL-terminated
// within their arrays; longer values are cut.
#ifndef VG_STATUS_H
#define VG_STATUS_H

#include <cstddef>
#include <cstdint>

#include "respond/respond.h"
#include "tools/tools.h"

inline constexpr int MAX_ACCOUNTS = 64;

struct AccountEntry {
  char name[96];
  int logged_in;
  int expired;
  int64_t expires_in_sec;
};

struct Status {
  int logged_in;
  int pending;
  int expired;
  int cli_present;
  int cli_timeout;  // the login CLI ran past its time limit and was ended
  int profile_exists;
  int cache_present;
  char account[96];
  char user[96];
  char credentials_path[1024];
  char pending_path[1024];
  char profile_model[96];
  char profile_path[1024];
  char scope[256];
  int64_t expires_at;
  int64_t expires_in_sec;
  AccountEntry accounts[MAX_ACCOUNTS];
  int account_count;
  int accounts_omitted;  // account files beyond the MAX_ACCOUNTS listed
};

// ---- Scanning credential files ----------------------------------------------

// 1 when `text` holds a token under `key`: a member of the outermost object
// whose value is a non-empty string, or, failing that, any occurrence of the
// quoted key followed (blanks allowed) by a colon and a non-empty string.
int scan_token(const char *text, const char *key);
// Raises logged_in on a token ("github_token", "token", or "gho_" anywhere);
// takes a non-empty "scope"; takes "login" while `user` is empty. `limit`,
// when given, is where a NUL ends the text at the latest (a file's size).
void scan_creds(const char *text, Status *st, const char *limit = nullptr);
// Lists the named accounts with their token state and the record's expiry,
// computed at `now`: the files of the accounts directory whose names
// account_of_file accepts (no other file can be asked for by name), in the
// order of their names with ASCII letter case ignored, ties in byte order.
// The first MAX_ACCOUNTS are listed; accounts_omitted counts the rest.
void scan_accounts(Status *st, int64_t now);

// ---- Collecting -------------------------------------------------------------

// Fills `st` for the account `name` ("" for the default account) from the
// credential file, Copilot's config file (its last user, for the default
// account only), the token cache, the login CLI's status, the profile file,
// the pending marker and the accounts directory.
void collect_status(Status *st, const char *name);

// collect_status in two halves, for a caller with work of its own to do
// while the login CLI runs: the start runs the CLI, the finish reads
// everything else and then the CLI's answer. Each started collection is
// finished exactly once; `name` stays valid until then.
struct StatusRun {
  const char *name;
  ToolRun cli;
};
void collect_status_start(StatusRun *run, const char *name);
void collect_status_finish(StatusRun *run, Status *st);

// ---- Health -----------------------------------------------------------------
//
// One verdict for the health action and the status command, so that a
// monitor on either sees the same node.

// Why the account cannot serve, or null when it can: signed in with a
// derived token that stays valid for `min_valid` seconds more. The first
// reason that holds, in this order: "audit_unconfigured" (VELLUMGATE_AUDIT
// names no trail: the node is misconfigured whatever the account's state),
// "cli_timeout" (a login CLI that hung leaves the state unknown),
// "not_logged_in", "no_token", "token_expired", "token_expiring".
const char *health_reason(const Status *st, int64_t min_valid);
// A reason health_reason gave (never null), in words for a person ("the
// login CLI did not answer in time", ...).
const char *health_reason_words(const char *reason);

// ---- JSON -------------------------------------------------------------------

// Appends the status members, from "logged_in" to the "]" closing the
// accounts array, then "accounts_omitted":N when the list was cut, then
// "cli_timeout":true when the login CLI ran out of time: a fragment with no
// braces and no newline.
void emit_status(Buf *out, const Status *st);
// Appends the "accounts" member: the array of account objects
// {"name":..,"logged_in":..,"expires_in_sec":..,"expired":..}, and after it
// "accounts_omitted":N when the list was cut. No comma before it.
void emit_accounts(Buf *out, const Status *st);

#endif
