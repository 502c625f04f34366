// win_cmdline.h: Windows command lines, made from argument vectors.
//
// A Windows program gets one command line, not an argument vector: each
// program splits it again, most with the C runtime's rules, and a batch
// file's line is read by cmd.exe first, which runs whatever its special
// characters ask for. So the line is where an argument could turn into a
// different argument, or into a command. The builders here write lines
// that split back into exactly the arguments given, or refuse.
//
// Pure string code, compiled on every platform so that its tests and its
// fuzzer run everywhere; the Windows runner (platform_win.cpp) starts what
// they build. Nothing outside src/platform includes this header.
//
// Invariants of a CmdLine: `text` is NUL-terminated at `len`; once `ok` is
// 0 it stays 0 and nothing more is written (a line that did not fit is
// never cut and sent).
#ifndef VG_WIN_CMDLINE_H
#define VG_WIN_CMDLINE_H

#include <cstddef>

// The longest command line CreateProcessW takes, in UTF-16 units, with its
// NUL; the text here is bytes, which the runner converts and checks again.
inline constexpr size_t CMDLINE_SIZE = 32768;
// The longest command cmd.exe takes, in characters.
inline constexpr size_t CMD_EXE_MAX = 8191;

struct CmdLine {
  char text[CMDLINE_SIZE];
  size_t len;
  int ok;  // 0 once something did not fit
};

// Empties the line for a new start.
void cmdline_start(CmdLine *l);

// Appends one argument as the C runtime splits a command line again: as it
// stands when it is not empty and holds no blank, tab, line feed, vertical
// tab or double quote; else in double quotes, where a quote is written as
// \" and the backslashes right before a quote (the closing one too) are
// doubled. Backslashes anywhere else are taken literally.
void put_crt_arg(CmdLine *l, const char *arg);

// Appends one argument of a batch file: as it stands when every byte is
// plain to cmd.exe and to a batch file's own splitting (letters, digits,
// bytes from 0x80 up, and # $ * + - . / : ? @ \ _), else in double quotes,
// with every % written so that no %NAME% can form and the backslashes
// before the closing quote doubled for the C runtime of whatever the batch
// file hands its arguments on to. 0, with nothing written, for an argument
// that cannot arrive unchanged: one holding a double quote (it would end
// cmd.exe's quoting) or a line break (it ends cmd.exe's command).
int put_batch_arg(CmdLine *l, const char *arg);

// 1 when CreateProcessW would hand `path` to cmd.exe as a batch file (.bat
// or .cmd in any letter case), or Windows would open a batch file under
// that name (it drops trailing dots and blanks): such a file is only ever
// run through batch_line.
int is_batch(const char *path);

// A program file's command line: argv[0] (the name it was asked for) in
// quotes, which the C runtime takes up to the next quote with no escapes,
// then each argument after a blank, as put_crt_arg writes it. 1 when the
// whole line was written; 0 when argv[0] holds a double quote or the line
// does not fit.
int program_line(CmdLine *l, const char *const argv[]);

// A batch file's command line for `cmd_exe` (the full path of cmd.exe):
// /d without the AutoRun commands, /e:on and /v:off whatever the registry
// says, and /s /c with the whole command in one more pair of quotes, which
// /s strips and nothing else. The batch file is named by `path`, in quotes,
// so that %0 and %~dp0 inside it name it; argv[0] is not written. Each
// argument from argv[1] follows after a blank, as put_batch_arg writes it.
// 1 when the whole line was written; 0 when `path` holds a double quote or
// a line break (no file name can) or ends in a backslash, an argument cannot arrive unchanged, or the line
// does not fit. The runner also holds it to CMD_EXE_MAX.
int batch_line(CmdLine *l, const char *cmd_exe, const char *path, const char *const argv[]);

#endif
