// syslog_sink.cpp: a system log of the tests' own. Binds a datagram socket
// at SOCKET (what syslog(3) sends to at /dev/log) and appends every message
// that arrives to OUT as one JSON string a line, so a test reads exactly
// the bytes sent, a line break inside a message included. Runs until
// killed.
//
//   syslog-sink SOCKET OUT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The message as a JSON string: every byte outside printable ASCII as
// \u00XX, so each byte reads back as one character.
static std::string quoted(const char *p, size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)p[i];
    char esc[8];
    if (c == '"' || c == '\\') out += '\\', out += (char)c;
    else if (c < 0x20 || c >= 0x7f) snprintf(esc, sizeof esc, "\\u%04x", c), out += esc;
    else out += (char)c;
  }
  return out + "\"\n";
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: syslog-sink SOCKET OUT\n");
    return 2;
  }
  int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (sock < 0 || strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  if (bind(sock, (sockaddr *)&addr, sizeof addr) != 0) {
    perror("syslog-sink: bind");
    return 1;
  }
  // The web servers' programs run as other users.
  chmod(argv[1], 0666);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out < 0) return 1;
  static char msg[65536];
  for (;;) {
    ssize_t n = recv(sock, msg, sizeof msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    std::string line = quoted(msg, (size_t)n);
    if (write(out, line.data(), line.size()) != (ssize_t)line.size()) return 1;
  }
}
