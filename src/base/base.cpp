// base.cpp: the out-of-memory mark and the broken-rule report.
#include "base/base.h"

#include <cstdio>
#include <cstdlib>

static int no_memory_flag;

void note_no_memory(void) { no_memory_flag = 1; }

int memory_ran_out(void) { return no_memory_flag; }

#ifdef VG_CHECKED
void assert_failed(const char *rule, const char *file, int line) {
  fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  abort();
}
#endif
