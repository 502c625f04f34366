// page.cpp: the control page answer. The document and the theme blocks are
// the files beside this one, embedded at build time (embed.cmake).
#include "page/page.h"

#include <cstring>

#include "platform/platform.h"
#include "respond/respond.h"

// Generated constants: the page template holds exactly one 0x01 (where the
// theme head block goes) and one 0x02 (where the theme body block goes).
extern const char PAGE_TEMPLATE[];
extern const char THEME_HEAD[];
extern const char THEME_BODY[];
// The refusal page, its style already spliced in by the build.
extern const char REFUSAL_PAGE[];

int page_write_refusal(void) {
  refusal_page_answer(REFUSAL_PAGE, strlen(REFUSAL_PAGE));
  return 0;
}

int page_write(void) {
  // Walk the template and hand each run between splice bytes, and each theme
  // block, to one gathering write: the same bytes as one at a time, in one
  // system call, with nothing copied or assembled. The template holds one
  // splice byte of each kind (embed.cmake checks it), so three runs and two
  // blocks are all there are.
  PlatPiece pieces[5];
  int n = 0;
  const char *p = PAGE_TEMPLATE;
  for (;;) {
    size_t run = strcspn(p, "\x01\x02");
    VG_ASSERT(n < 5);
    if (run) pieces[n++] = {p, run};
    p += run;
    if (*p == '\0') break;
    const char *block = *p == '\x01' ? THEME_HEAD : THEME_BODY;
    VG_ASSERT(n < 5);
    pieces[n++] = {block, strlen(block)};
    p++;
  }
  page_answer(pieces, n);
  return 0;
}
