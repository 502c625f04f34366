// commands.h: the operator's commands, for a person at a terminal.
//
// Outside a web request the first argument may name a command:
//
//   vellumgate status   [--name N] [--json]  the sign-in state; exit 0
//                                             exactly when action=health
//                                             answers 200, else 1
//   vellumgate login    [--name N] [--force]  a device login, polled to its end
//   vellumgate refresh  [--name N]            a new derived token; exit 0 when made
//   vellumgate accounts [--name N] [--json]   the named accounts
//   vellumgate doctor                         what the node needs; exit 1 on a failure
//   vellumgate help [COMMAND], --help, -h     usage
//
// The commands do the actions' work with the actions' code (the one status
// collection, the one argument builder, the same reading of the login
// CLI's answers); only the printing is theirs. --json prints the body of
// the action's answer, without the CGI header block. A usage error prints
// the usage on standard error and exits 2. Every tool runs under the time
// limit a request has. Colour only when standard output is a terminal and
// NO_COLOR is not set.
//
// Text from the state files and the tools reaches the terminal safe: C0
// and C1 controls, DEL, the bidirectional controls and bytes that are no
// UTF-8 are printed as U+FFFD, or as "?" where the locale's character set
// is not UTF-8 (every other character beyond ASCII is "?" there too).
// --json writes the same characters as \u escapes: the same JSON value.
// login shows the CLI's verification page only when it is an https URL in
// printable ASCII, else the default one.
//
// Every ending of a login cancels it. A signal that would end the program
// (SIGINT from Ctrl-C, SIGQUIT from Ctrl-\, SIGTERM, SIGHUP, SIGPIPE from
// a closed pipe, and the others platform.h lists) ends the tool then
// running, has the login CLI cancel the pending login, and exits with
// 128 + the signal's number: 130, 131, 143, 129, 141. A standard output
// that is closed, or whose reader has gone, starts no login, or cancels
// the one under way (exit 1).
#ifndef VG_COMMANDS_H
#define VG_COMMANDS_H

// Runs the command that argv[1] names and returns the exit code: an
// unknown word, and no argument at all, are usage errors.
int command_main(int argc, char **argv);

#endif
