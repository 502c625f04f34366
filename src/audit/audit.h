// audit.h: the audit trail, off unless the operator turns it on: one line
// for each thing done to the node's sign-in, saying who did it and what
// came of it.
//
// VELLUMGATE_AUDIT chooses where the lines go, read at each event:
//   unset or empty   nowhere; nothing is written, nothing is looked at
//   PLAT_SYSTEM_LOG  the system log ("syslog": syslog(3), facility authpriv,
//                    ident vellumgate; "eventlog": the Windows Application
//                    event log, source vellumgate)
//   "stderr"         standard error, "vellumgate: " first, which a web
//                    server puts in its error log
//   anything else    nowhere, and the node is misconfigured: doctor fails
//                    and health answers 503 "audit_unconfigured"
//
// What is audited: a login's start, its end as a poll (or the login
// command) saw it, a cancel, a refresh, a request the gate refused and a
// request refused because the gate has no usable password. Nothing that
// only reads (status, accounts, metrics, health, the page) is, and a
// pending poll is not: a login is two lines, its start and its end.
//
// One line an event, logfmt: key=value pairs, in this order, each only
// when it applies:
//   origin       web, or terminal (an operator's command)
//   client port  REMOTE_ADDR and REMOTE_PORT, as the web server gives them
//   user uid     terminal: the login name and the real user id
//   account      the account name; - for the default account (at the gate:
//                the name the request asked for, unchecked)
//   action       gate, start, poll, cancel or refresh
//   outcome      gate: refused, unconfigured; start: started, failed;
//                poll: done, denied, expired, failed; cancel: cancelled,
//                failed; refresh: refreshed, failed
//   force        start: yes or no
//   github_user  poll done: the GitHub user now signed in
//   code         a failure's code (the one the answer carries)
//   carrier      gate refused: which of header, bearer, pwd the request
//                carried (comma-separated), or none; never what they held
// A value of letters, digits and - . _ : / @ , + is written bare (but "-"
// alone, which means absent); any other is written in double quotes with
// \" \\ \n \r \t and \xHH for every other byte outside printable ASCII, so
// that nothing a client or a tool sends can end the line or start a field.
// A value over AUDIT_VALUE_MAX bytes is cut there and ends in "..." inside
// its quotes. No password, user code, token or file content is ever passed
// here.
#ifndef VG_AUDIT_H
#define VG_AUDIT_H

#include <cstddef>

inline constexpr size_t AUDIT_VALUE_MAX = 256;

// 1 when VELLUMGATE_AUDIT is unset, empty, or names a trail this program
// keeps; 0 when it is misconfigured.
int audit_configured(void);

// Whose events follow, set once a run before them: the request's checked
// account name and force flag (the front), or, from audit_terminal on, an
// operator's command's. `name` must stay valid for the run.
void audit_request(const char *name, int force);
void audit_terminal(const char *name, int force);

// The gate's carriers, for audit_gate.
inline constexpr unsigned AUDIT_HEADER = 1;  // X-Bot-Password
inline constexpr unsigned AUDIT_BEARER = 2;  // Authorization
inline constexpr unsigned AUDIT_PWD = 4;     // the pwd parameter

// A request the gate refused (`unconfigured` 0) or could not judge for
// want of a usable password (1). `name` is the account the query named, as
// sent (never null).
void audit_gate(int unconfigured, const char *name, unsigned carriers);
// A login start: null `code` when a user code came back.
void audit_start(const char *code);
// A login's end: null `code` when done, with the GitHub user now signed in
// (may be "" or null when the status names none); else the failure's code,
// "access_denied" and "expired_token" read as denied and expired.
void audit_login_end(const char *code, const char *github_user);
// A cancel (null `code`: it ran).
void audit_cancel(const char *code);
// A refresh (null `code`: a new derived token).
void audit_refresh(const char *code);

#endif
