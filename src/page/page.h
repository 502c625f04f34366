// page.h: the control page answer, and the refusal a browser can read.
#ifndef VG_PAGE_H
#define VG_PAGE_H

// Writes the page header block and the page document, theme blocks spliced
// in, to standard output. Returns the exit code, 0.
int page_write(void);

// Writes the refusal a browser gets when the request lacks the node
// password: status 401 and a small page (no script) whose form opens the
// page again with the password as `pwd`. Its headers are the page's, with a
// content security policy that allows that form and nothing to run.
// Returns the exit code, 0, as for the JSON refusal.
int page_write_refusal(void);

#endif
