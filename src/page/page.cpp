// page.cpp: the control page answer. The document and the theme blocks are
// the files beside this one, embedded at build time (embed.cmake).
#include "page/page.h"

#include <cstdio>
#include <cstring>

// Generated constants: the page template holds exactly one 0x01 (where the
// theme head block goes) and one 0x02 (where the theme body block goes).
extern const char PAGE_TEMPLATE[];
extern const char THEME_HEAD[];
extern const char THEME_BODY[];

static const char PAGE_HEADERS[] =
    "Content-Type: text/html; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors *\r\n"
    "\r\n";

int page_write(void) {
  fwrite(PAGE_HEADERS, 1, sizeof PAGE_HEADERS - 1, stdout);
  // Walk the template and hand each run between splice bytes to the buffered
  // stream whole: the same bytes as one at a time, without a call per byte.
  const char *p = PAGE_TEMPLATE;
  for (;;) {
    size_t run = strcspn(p, "\x01\x02");
    if (run) fwrite(p, 1, run, stdout);
    p += run;
    if (*p == '\0') break;
    const char *block = *p == '\x01' ? THEME_HEAD : THEME_BODY;
    fwrite(block, 1, strlen(block), stdout);
    p++;
  }
  fflush(stdout);
  return 0;
}
