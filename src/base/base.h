// base.h: what every layer may use, the platform layer included: the checked
// rules and the process's out-of-memory mark. Neither asks the operating
// system anything, so they are written once for every platform.
#ifndef VG_BASE_H
#define VG_BASE_H

// ---- Checked rules ------------------------------------------------------------

// The rules the headers state ("finished exactly once", "size at least 3")
// are checked in the sanitizer and fuzz builds (VG_CHECKED), so that every
// test and fuzz run there holds the code to them; a release build pays
// nothing for them.
#ifdef VG_CHECKED
[[noreturn]] void assert_failed(const char *rule, const char *file, int line);
#define VG_ASSERT(rule) ((rule) ? (void)0 : assert_failed(#rule, __FILE__, __LINE__))
#else
#define VG_ASSERT(rule) ((void)0)
#endif

// ---- Memory -----------------------------------------------------------------

// Notes that an allocation failed. A file text or a listing that could not
// be held would otherwise read as an absent file, and a failed append as a
// hole in a text: once noted, no answer but the out-of-memory one goes out.
// The mark lasts for the process.
void note_no_memory(void);
// 1 once note_no_memory was called.
int memory_ran_out(void);

#endif
