// text.h: byte-string helpers every layer may use: searching a text,
// trimming it, cutting it without splitting a UTF-8 character, and the one
// UTF-8 reader.
//
// A text is NUL-terminated; where a function takes a `limit`, a NUL is
// known to lie there at the latest, and no byte past it is read.
#ifndef VG_TEXT_H
#define VG_TEXT_H

#include <cstddef>

// ---- Searching ----------------------------------------------------------------

// The first place in a NUL-terminated text where the `n` bytes of `needle`
// begin, as strstr finds it, or null; `text` itself for an empty needle.
// The text ends at its first NUL, which lies at `limit` at the latest.
// `needle` holds no NUL. One pass finds both the end and the needle.
const char *text_find(const char *text, const char *limit, const char *needle, size_t n);

// The text's first NUL: strlen's answer, with `limit` the place of a NUL
// known to end the text at the latest.
const char *text_end(const char *text, const char *limit);

// ---- Trimming -------------------------------------------------------------------

// The length of the first `n` bytes of `text` without the bytes of the set
// `blanks` (a NUL-terminated string) at their end. The callers' sets differ:
// JSON's blanks for a value, the C locale's white space for a tool's output.
size_t text_trimmed_len(const char *text, size_t n, const char *blanks);

// Cuts trailing JSON blanks (tab, LF, CR, space) off `s` in place.
void trim_tail(char *s);

// ---- UTF-8 ----------------------------------------------------------------------


// The length (1 to 4) of the well-formed UTF-8 character that begins
// `text`, or 0 when the bytes there are none: an overlong form, a
// surrogate, a code point past U+10FFFF, a stray continuation byte or a cut
// sequence. `*skip` then holds the length of the longest start of a
// character that they hold (at least 1), which a strict decoder reads as
// one misfit. Nothing past the text's NUL is read.
size_t utf8_char_len(const char *text, size_t *skip);

// The length at which a text held to its first `n` bytes is cut: `n`, or
// less when those bytes end inside a UTF-8 character (a lead byte in the
// last three without all the continuation bytes it announces after it), so
// that the cut comes before that character rather than splitting it.
size_t utf8_cut_len(const char *text, size_t n);

// ---- Digits -----------------------------------------------------------------------

// The value of a hex digit (0-9, a-f, A-F), or -1.
int hex_value(unsigned char c);

#endif
