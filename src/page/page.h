// page.h: the control page answer.
#ifndef VG_PAGE_H
#define VG_PAGE_H

// Writes the page header block and the page document, theme blocks spliced
// in, to standard output. Returns the exit code, 0.
int page_write(void);

#endif
