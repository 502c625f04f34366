// page.cpp: the control page answer. The document is built in a later step.
#include "page/page.h"

#include "respond/respond.h"

int page_write(void) {
  static const char HEADERS[] =
      "Content-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
      "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors *\r\n"
      "\r\n";
  write_out(HEADERS, sizeof HEADERS - 1);
  return 0;
}
