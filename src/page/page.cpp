// page.cpp: the control page answer. The document and the theme blocks are
// the files beside this one, embedded at build time (embed.cmake).
#include "page/page.h"

#include <cstring>

#include "platform/platform.h"

// Generated constants: the page template holds exactly one 0x01 (where the
// theme head block goes) and one 0x02 (where the theme body block goes).
extern const char PAGE_TEMPLATE[];
extern const char THEME_HEAD[];
extern const char THEME_BODY[];
// The refusal page, its style already spliced in by the build.
extern const char REFUSAL_PAGE[];

static const char PAGE_HEADERS[] =
    "Content-Type: text/html; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors *\r\n"
    "\r\n";

static const char REFUSAL_HEADERS[] =
    "Status: 401 Unauthorized\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'self'; frame-ancestors *\r\n"
    "\r\n";

int page_write_refusal(void) {
  PlatPiece pieces[2] = {{REFUSAL_HEADERS, sizeof REFUSAL_HEADERS - 1}, {REFUSAL_PAGE, strlen(REFUSAL_PAGE)}};
  plat_write_pieces(pieces, 2);
  return 0;
}

int page_write(void) {
  // Walk the template and hand each run between splice bytes, and each theme
  // block, to one gathering write: the same bytes as one at a time, in one
  // system call, with nothing copied or assembled. The template holds one
  // splice byte of each kind (embed.cmake checks it), so the header block,
  // three runs and two blocks are all there are.
  PlatPiece pieces[6];
  int n = 0;
  pieces[n++] = {PAGE_HEADERS, sizeof PAGE_HEADERS - 1};
  const char *p = PAGE_TEMPLATE;
  for (;;) {
    size_t run = strcspn(p, "\x01\x02");
    VG_ASSERT(n < 6);
    if (run) pieces[n++] = {p, run};
    p += run;
    if (*p == '\0') break;
    const char *block = *p == '\x01' ? THEME_HEAD : THEME_BODY;
    VG_ASSERT(n < 6);
    pieces[n++] = {block, strlen(block)};
    p++;
  }
  plat_write_pieces(pieces, n);
  return 0;
}
