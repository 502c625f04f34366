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

#include "files/files.h"  // name_is_valid, PasswordFile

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
// The digits a min_valid value may have: any such number is below
// JSON_INT_MAX, so the health answer echoes it exactly.
inline constexpr size_t MIN_VALID_DIGITS = 15;
// Reads min_valid from `query` into `seconds`: 0 when the query holds no
// min_valid key, else its value, which must be 1 to MIN_VALID_DIGITS decimal
// digits (leading zeros allowed). 1 when read; 0 for anything else (an
// empty value, a key without "=", a sign, a blank, too many digits).
int min_valid_value(const char *query, int64_t *seconds);

// 1 when the two strings are equal, in a time that depends only on the
// length of `secret`, never on where they first differ.
int secret_equal(const char *given, const char *secret);
// gate_check results.
inline constexpr int GATE_PASSED = 1;
inline constexpr int GATE_REFUSED = 0;
inline constexpr int GATE_UNCONFIGURED = -1;  // BOT_PASSWORD_FILE unusable

// The node password is BOT_PASSWORD when set and not empty, else the
// content of the file BOT_PASSWORD_FILE names when that is set and not
// empty (read afresh each run); with neither there is no gate. A file named
// that gives no usable password (password_from_file) shuts the gate:
// GATE_UNCONFIGURED, and `*fault` says why.
//
// Whether the request may pass: GATE_PASSED when there is no node password
// or one of the password header, a Bearer token or the pwd parameter
// carries it whole. The pwd value passes as it stands or percent-decoded,
// with "+" read as a blank or as itself, whatever its length. Memory that
// runs out for comparing it refuses the request, noted (note_no_memory).
int gate_check(PasswordFile *fault);

// 1 when an Accept header value (may be null) prefers text/html to JSON:
// the quality it gives text/html (through the range that fits it best:
// text/html, then text/*, then */*) is above 0 and above the quality it
// gives application/json. A browser's request for a page does; a fetch's
// "*/*", a script's "application/json" and a missing header do not.
int accept_prefers_html(const char *accept);
// 1 when a refused request gets the refusal page rather than the JSON
// refusal: it asks for the page (no action, no format) and its Accept
// header prefers text/html. Hubs and scripts see the JSON refusal as ever.
int wants_html_refusal(const char *query, const char *accept);

// How much of the request body to read, at most `cap`: the length
// CONTENT_LENGTH gives, 0 when that is empty or anything but decimal digits.
// Without CONTENT_LENGTH, a request with a Transfer-Encoding (a chunked body,
// which Apache streams without a length) has a body that ends where the
// input does: `cap`. Otherwise there is no body: 0.
size_t body_length(const char *content_length, const char *transfer_encoding, size_t cap);
// Reads and discards the request body, at most 1 MiB of it, up to its length
// or the end of the input. The body means nothing to the program, but some
// web fronts (Apache's mod_cgid) hand it over on the same socket the answer
// leaves by: a program that ends with the body unread can have its answer
// cut off. Reads nothing when there is no body, so it never waits on an
// input that will not come.
void drain_request_body(void);

// The whole program: run modes; outside a request (none of QUERY_STRING,
// REQUEST_METHOD, GATEWAY_INTERFACE set) the first argument names an
// operator's command (commands.h), and none is a usage error; else gate,
// parameters, dispatch.
// Returns the exit code.
int front_main(int argc, char **argv);

#endif
