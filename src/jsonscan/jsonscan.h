// jsonscan.h: single fields out of JSON text, without a tree.
//
// A tolerant scanner for text others write (tool output, state files). It
// validates nothing, allocates nothing and never fails: malformed input ends
// in a not-found result. It keeps nothing between calls.
// A text is a byte range [start, end); every caller passes as `end` the
// terminating NUL of the text that holds `start`.
//
// Only members of the outermost object match: the scan consumes the first
// "{" and counts bracket depth outside strings. Keys are compared after
// decoding, on at most their first 127 decoded bytes.
//
// String values are decoded: the simple escapes, and \u escapes to the UTF-8
// bytes of their code point (a surrogate pair to one 4-byte character, a lone
// surrogate to U+FFFD). A destination always ends NUL-terminated within its
// size; once a character does not fit whole, it and the rest are dropped (a
// UTF-8 character in the raw text too, never a part of it).
#ifndef VG_JSONSCAN_H
#define VG_JSONSCAN_H

#include <cstddef>
#include <cstdint>

// The address of the value of `key` in the outermost object, or null.
const char *json_find_key(const char *start, const char *end, const char *key);
// Several keys in one pass: values[i] becomes json_find_key(start, end,
// keys[i]) for each of the `count` keys.
void json_find_keys(const char *start, const char *end, const char *const *keys, size_t count, const char **values);

// Decodes the string at *cursor (which must point at a double quote) into
// `dst` and moves the cursor past it (onto the NUL when it is unterminated).
// 0, with nothing written, when the cursor is null or not at a quote. With
// `end` (the text's end), a string longer than `dst` is stepped over by
// blocks once `dst` is full.
int json_read_string_at(const char **cursor, char *dst, size_t size, const char *end = nullptr);

// A string field: 1 when a value was stored. A null (any bare word starting
// with "n") or an absent key gives 0 with `dst` untouched. A bare value is
// copied up to the first ",", "]" or "}", trailing blanks cut; 1 when not empty.
int json_str_field(const char *start, const char *end, const char *key, char *dst, size_t size);
// The same for a value already located (`v` may be null) in a text ending at `end`.
int json_str_value(const char *v, const char *end, char *dst, size_t size);

// An integer field: a number's whole part, cut toward zero (12.9 is 12,
// 1.9e9 is 1900000000, -2.5 is -2), read from the text after one leading
// quote and C white space, with an optional sign; the digits end at the
// first byte that is no part of a number. 0 when the key is absent, when no
// digit comes first, and when the whole part lies outside the int64 range.
int64_t json_num_field(const char *start, const char *end, const char *key);

// A boolean field: true/"true"/"1..."/1... give 1; `dflt` only when absent.
int json_bool_field(const char *start, const char *end, const char *key, int dflt);

// 1 for the JSON blanks: tab, LF, CR, space.
inline int json_is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The first byte at or after `p` that is not a JSON blank, or `end`.
const char *json_skip_blanks(const char *p, const char *end);

#endif
