// failalloc.cpp: an allocator hook for a test-only build of the program,
// vellumgate-failalloc, that shows what the program answers when memory
// runs out at any one point of a request.
//
// With VG_FAIL_ALLOC_AT=N in the environment, the Nth call of malloc, calloc
// or realloc fails as though memory had run out (null, errno ENOMEM); every
// other call, and every call without the variable, is served by the C
// library's own allocator. The program is linked dynamically, so the C
// library's inner calls (opendir's, strdup's) meet the hook as well. Calls
// are counted from when this program's constructors run, once the C and C++
// libraries are set up: from then on every call is the program's.
//
// At exit one line goes to standard error, which the program itself never
// writes: "failalloc: calls=C failed=F", F being 1 when the Nth call came.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
}

namespace {

long fail_at;  // 0: no call fails
long calls;
int failed;
int armed;

bool fail_now() {
  if (!armed) return false;
  if (++calls != fail_at) return false;
  failed = 1;
  errno = ENOMEM;
  return true;
}

__attribute__((constructor)) void arm() {
  const char *at = getenv("VG_FAIL_ALLOC_AT");
  fail_at = at ? atol(at) : 0;
  armed = 1;
}

// Appends the decimal digits of `v` at `p`; returns the end.
char *put_number(char *p, long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10);
  while ((v /= 10) > 0);
  while (n) *p++ = digits[--n];
  return p;
}

__attribute__((destructor)) void report() {
  armed = 0;
  char line[80] = "failalloc: calls=";
  char *p = put_number(line + 17, calls);
  const char failed_text[] = " failed=";
  for (const char *s = failed_text; *s; s++) *p++ = *s;
  *p++ = (char)('0' + failed);
  *p++ = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, (size_t)(p - line));
  (void)ignored;
}

}  // namespace

extern "C" void *malloc(size_t size) { return fail_now() ? nullptr : __libc_malloc(size); }

extern "C" void *calloc(size_t count, size_t size) { return fail_now() ? nullptr : __libc_calloc(count, size); }

extern "C" void *realloc(void *block, size_t size) { return fail_now() ? nullptr : __libc_realloc(block, size); }
