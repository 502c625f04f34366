// win_cmdline_reference.h: how Windows reads a command line back, written
// from Microsoft's documented rules and not from the builders, for the tests
// and the cmdline fuzz harness to hold the builders to.
//
// The C runtime (and CommandLineToArgvW) splits a command line so:
//   - argv[0], the program name, runs to the first blank or tab outside
//     double quotes; the quotes are dropped, and nothing is an escape in it;
//   - the arguments are separated by blanks and tabs outside quotes;
//   - a double quote opens or closes a quoted stretch, in which blanks and
//     tabs are part of the argument; within one, a pair of double quotes is
//     one literal quote;
//   - 2n backslashes before a double quote give n backslashes, and the quote
//     opens or closes; 2n + 1 give n backslashes and a literal quote;
//   - backslashes anywhere else are literal;
//   - a line that ends inside quotes ends the last argument.
// The pair rule differs between the C runtime's versions (and
// CommandLineToArgvW), so a builder must never write a pair inside quotes;
// crt_pair_free checks that, and every other rule is the same in all of them.
//
// cmd.exe, given /s /c and a command in one more pair of quotes, strips that
// pair, expands %NAME% and %NAME:~a,b% everywhere (also inside quotes; a %
// that opens no variable is kept), then reads & | < > ^ ( ) outside quotes as
// commands and redirections. A batch file's own splitting of its arguments
// also breaks at , ; = and tabs outside quotes.
#ifndef VG_WIN_CMDLINE_REFERENCE_H
#define VG_WIN_CMDLINE_REFERENCE_H

#include <cstring>
#include <string>
#include <vector>

inline bool crt_blank(char c) { return c == ' ' || c == '\t'; }

// The argument vector the C runtime makes of `line`.
inline std::vector<std::string> crt_split(const std::string &line) {
  std::vector<std::string> argv;
  size_t i = 0, n = line.size();
  std::string name;
  for (bool quoted = false; i < n && (quoted || !crt_blank(line[i])); i++) {
    if (line[i] == '"') quoted = !quoted;
    else name += line[i];
  }
  argv.push_back(name);
  for (;;) {
    while (i < n && crt_blank(line[i])) i++;
    if (i >= n) return argv;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !crt_blank(line[i]))) {
      size_t slashes = 0;
      while (i < n && line[i] == '\\') slashes++, i++;
      if (i < n && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // the pair rule
          i++;
        } else {
          quoted = !quoted;
        }
        i++;
      } else if (slashes) {
        arg.append(slashes, '\\');
      } else {
        arg += line[i++];
      }
    }
    argv.push_back(arg);
  }
}

// True when no pair of double quotes stands inside a quoted stretch of the
// arguments of `line` (after argv[0]), where the C runtimes read it apart.
inline bool crt_pair_free(const std::string &line) {
  size_t i = 0, n = line.size();
  for (bool quoted = false; i < n && (quoted || !crt_blank(line[i])); i++)
    if (line[i] == '"') quoted = !quoted;
  bool quoted = false;
  for (; i < n; i++) {
    if (line[i] == '\\') {
      size_t run = 0;
      while (i < n && line[i] == '\\') run++, i++;
      if (i < n && line[i] == '"' && run % 2) continue;  // an escaped quote
    }
    if (i >= n || line[i] != '"') continue;
    if (quoted && i + 1 < n && line[i + 1] == '"') return false;
    quoted = !quoted;
  }
  return true;
}

// cmd.exe's expansion of % in a command line, for a line that must expand to
// itself apart from %cd:~,% (an empty piece of the current folder's name,
// since both bounds are empty): a % before another % opens nothing and is
// kept, and the scan goes on at the second one. False, in `ok`, when any
// other name stands between two %: a variable could expand there.
inline std::string cmd_expand(const std::string &line, bool *ok) {
  std::string out;
  *ok = true;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '%') {
      out += line[i++];
      continue;
    }
    size_t close = line.find('%', i + 1);
    if (close == std::string::npos) {
      out += line.substr(i);
      break;
    }
    std::string name = line.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out += '%';
      i = close;
    } else if (name == "cd:~,") {
      i = close + 1;
    } else {
      *ok = false;
      return out;
    }
  }
  return out;
}

// Bytes that cmd.exe and a batch file's splitting take literally outside
// quotes. Anything else there (& | < > ^ ( ) % ! , ; = tab, controls) could
// run a command, redirect, expand or split an argument.
inline bool cmd_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         (c && strchr("#$*+-./:?@\\_", c));
}

// Why `line`, a batch file's command line for `cmd_exe`, does not run
// `path` with exactly `args`; "" when it does.
inline std::string batch_line_fault(const std::string &line, const std::string &cmd_exe, const std::string &path,
                                    const std::vector<std::string> &args) {
  const std::string head = "\"" + cmd_exe + "\" /d /e:on /v:off /s /c \"";
  if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 1 || line.back() != '"')
    return "not cmd.exe /d /e:on /v:off /s /c \"...\"";
  if (line.find_first_of("\r\n") != std::string::npos) return "a line break";
  std::string command = line.substr(head.size(), line.size() - head.size() - 1);  // what /s leaves
  bool ok;
  std::string expanded = cmd_expand(command, &ok);
  if (!ok) return "a %NAME% could expand";
  bool quoted = false;
  for (size_t i = 0; i < expanded.size(); i++) {
    char c = expanded[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ' ') {
      if (i == 0 || expanded[i - 1] == ' ') return "an empty stretch between blanks";
    } else if (!quoted && !cmd_plain((unsigned char)c)) {
      return std::string("a special byte outside quotes: ") + c;
    }
  }
  if (quoted) return "the quotes do not close";
  if (!crt_pair_free(expanded)) return "a pair of quotes inside quotes";
  std::vector<std::string> want = {path};
  want.insert(want.end(), args.begin(), args.end());
  if (crt_split(expanded) != want) return "the C runtime reads other arguments";
  return "";
}

#endif
