// front.h: the request front — run modes, the node password gate, the
// request parameters and the dispatch to one action.
//
// Query strings are read raw: keys match byte for byte at the start of the
// string or right after an "&", and values are taken as they stand; only
// the gate also decodes the pwd value (percent_decode).
#ifndef VG_FRONT_H
#define VG_FRONT_H

#include <cstddef>
#include <cstdint>

#include "files/files.h"  // name_is_valid

// 1 when `query` (may be null) holds a pair whose key is exactly `key`,
// with or without a value.
int query_has(const char *query, const char *key);
// Copies the value of the first `key=` pair into `out` (cut to size - 1) and
// returns 1; 0 with `out` "" when there is none.
int get_query_val(const char *query, const char *key, char *out, size_t size);

// Decodes `n` bytes of a query value into `out` (`size` bytes, its NUL
// included): "%" and two hex digits (either case) give that byte, and "+"
// gives a blank when `plus_is_blank` (a form's encoding), else stands for
// itself. 1 when the whole value decodes and fits; else 0 with `out` "":
// for a "%" without two hex digits, "%00", or a result of size bytes or more.
int percent_decode(const char *value, size_t n, int plus_is_blank, char *out, size_t size);

// 1 when the force value begins with 1, y, t or T.
int force_flag(const char *value);

// 1 when the two strings are equal, in a time that depends only on the
// length of `secret`, never on where they first differ.
int secret_equal(const char *given, const char *secret);
// The node password file: at most PASSWORD_FILE_MAX bytes, a regular file.
inline constexpr int64_t PASSWORD_FILE_MAX = 4096;

// The node password from the file at `path`: its content without one
// trailing LF or CR LF, into `out`. 1 when that is a usable password; 0 with
// `out` "" when the file is missing, unreadable, not a regular file, larger
// than PASSWORD_FILE_MAX, empty once the line end is gone, or holds a NUL.
int password_from_file(const char *path, char out[PASSWORD_FILE_MAX + 1]);

// The node password in `*secret`: BOT_PASSWORD when set and not empty,
// else the content of the file BOT_PASSWORD_FILE names when that is set and
// not empty, else null (no gate). Returns 0 when the file is named but
// gives no usable password: the gate then stays shut rather than open.
int gate_secret(const char **secret);

// gate_check results.
inline constexpr int GATE_PASSED = 1;
inline constexpr int GATE_REFUSED = 0;
inline constexpr int GATE_UNCONFIGURED = -1;  // BOT_PASSWORD_FILE unusable

// Whether the request may pass: GATE_PASSED when there is no node password
// or one of the password header, a Bearer token or the pwd parameter
// carries it whole. The pwd value passes as it stands or percent-decoded,
// with "+" read as a blank or as itself, whatever its length.
int gate_check(void);

// The request body's length as CONTENT_LENGTH gives it: 0 when the value is
// absent, empty or anything but decimal digits; values above `cap` give `cap`.
size_t body_length(const char *content_length, size_t cap);
// Reads and discards the request body, at most 1 MiB of it. The body means
// nothing to the program, but some web fronts (Apache's mod_cgid) hand it
// over on the same socket the answer leaves by: a program that ends with the
// body unread can have its answer cut off. Reads nothing when there is no
// body, so it never waits on an input that will not come.
void drain_request_body(void);

// The whole program: run modes; outside a request (none of QUERY_STRING,
// REQUEST_METHOD, GATEWAY_INTERFACE set) a first argument names an
// operator's command (commands.h); else gate, parameters, dispatch.
// Returns the exit code.
int front_main(int argc, char **argv);

#endif
