// front.h: the request front — run modes, the node password gate, the
// request parameters and the dispatch to one action.
//
// Query strings are read raw: nothing is percent-decoded, keys match byte
// for byte at the start of the string or right after an "&".
#ifndef VG_FRONT_H
#define VG_FRONT_H

#include <cstddef>

// 1 when `query` (may be null) holds a pair whose key is exactly `key`,
// with or without a value.
int query_has(const char *query, const char *key);
// Copies the value of the first `key=` pair into `out` (cut to size - 1) and
// returns 1; 0 with `out` "" when there is none.
int get_query_val(const char *query, const char *key, char *out, size_t size);

// 1 for an account name the handlers may use: empty, or 1 to 64 ASCII
// letters, digits, "-", "_", "." not beginning with "." or "-".
int name_is_valid(const char *name);
// 1 when the force value begins with 1, y, t or T.
int force_flag(const char *value);

// 1 when the two strings are equal, in a time that depends only on the
// length of `secret`, never on where they first differ.
int secret_equal(const char *given, const char *secret);
// 1 when the request may pass: no node password is set, or one of the
// password header, a Bearer token or the pwd parameter carries it.
int gate_passes(void);

// The whole program: run modes, gate, parameters, dispatch. Returns the exit code.
int front_main(int argc, char **argv);

#endif
