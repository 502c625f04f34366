// respond.h: the answers the program writes: JSON text in a Buf, and every
// header block and finished answer on standard output.
#ifndef VG_RESPOND_H
#define VG_RESPOND_H

#include <cstddef>
#include <cstdint>

#include "base/buf.h"
#include "platform/platform.h"

// ---- JSON and label text (1 on success, 0 on failure, as buf_add) -----------

// The largest integer an answer holds: 2^53 - 1, which every JSON reader
// (a JavaScript hub's among them) holds exactly. Every integer the program
// writes lies within plus or minus this.
inline constexpr int64_t JSON_INT_MAX = 9007199254740991;

// Appends `text` (never null) as a JSON string literal, quotes included,
// always valid UTF-8: control bytes are escaped, well-formed UTF-8 passes
// unchanged, and each longest run of bytes that begins a character but is
// none (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point past U+10FFFF) becomes one U+FFFD, as a strict
// decoder would read it.
int buf_json(Buf *buf, const char *text);
// Appends `text` (never null) as a label value of the Prometheus text
// format, quotes included: a backslash, a double quote and a line feed are
// escaped (\\, \", \n); every other byte passes unchanged.
int buf_label(Buf *buf, const char *text);

// ---- The program's own error codes -------------------------------------------
//
// The "error" of every error answer the program gives of its own accord, in
// one list: a client tells failures apart by these, so nothing else may
// answer with one of them (a login CLI's code that is one is answered as
// the CLI's failure, not passed through).

inline constexpr char ERR_REFUSED[] = "invalid node password";  // the gate's 401
inline constexpr char ERR_GATE_UNCONFIGURED[] = "gate_unconfigured";
inline constexpr char ERR_BAD_NAME[] = "bad_name";
inline constexpr char ERR_UNKNOWN_ACTION[] = "unknown_action";
inline constexpr char ERR_BAD_MIN_VALID[] = "bad_min_valid";
inline constexpr char ERR_OUT_OF_MEMORY[] = "out_of_memory";
inline constexpr char ERR_CLI_UNAVAILABLE[] = "cli_unavailable";
inline constexpr char ERR_CLI_TIMEOUT[] = "cli_timeout";
inline constexpr char ERR_START_FAILED[] = "start_failed";
inline constexpr char ERR_POLL_FAILED[] = "poll_failed";
inline constexpr char ERR_EXISTS[] = "exists";
inline constexpr char ERR_NO_CREDENTIALS[] = "no_credentials";
inline constexpr char ERR_REFRESH_FAILED[] = "refresh_failed";

inline constexpr const char *OWN_ERROR_CODES[] = {
    ERR_REFUSED,         ERR_GATE_UNCONFIGURED, ERR_BAD_NAME,      ERR_UNKNOWN_ACTION, ERR_BAD_MIN_VALID,
    ERR_OUT_OF_MEMORY,   ERR_CLI_UNAVAILABLE,   ERR_CLI_TIMEOUT,   ERR_START_FAILED,   ERR_POLL_FAILED,
    ERR_EXISTS,          ERR_NO_CREDENTIALS,    ERR_REFRESH_FAILED,
};

// 1 when `code` is one of OWN_ERROR_CODES, compared exactly.
int own_error_code(const char *code);

// ---- Writing answers to standard output -------------------------------------

// The header block of a JSON answer without a Status line, 107 bytes: the
// piece that every JSON answer writes right before its body, in the one
// write that sends the whole answer (a Status line, when it has one, first).
PlatPiece json_headers(void);

// The answer that goes out in place of any other once memory ran out: a
// body failed, or memory_ran_out says something the answer needed is
// missing. Fixed, so that writing it needs no memory.
extern const char OUT_OF_MEMORY_ANSWER[];
// Writes OUT_OF_MEMORY_ANSWER; returns its exit code, 1.
int out_of_memory_answer(void);

// Writes a finished JSON answer: the header block, then the body, in one
// write. Frees the body and returns `exit_code`. When the body failed or
// memory ran out, writes OUT_OF_MEMORY_ANSWER instead and returns 1.
int json_finish(Buf *body, int exit_code);
// json_finish with a Status line before the header block ("Status: 503
// Service Unavailable"), for an answer whose HTTP status carries its meaning.
int json_finish_status(Buf *body, int status, const char *reason, int exit_code);

// Writes a finished metrics answer as json_finish writes a JSON one, with
// the header block of the Prometheus text exposition format 0.0.4, which
// scrapers recognise by its Content-Type; the out-of-memory answer is the
// same.
int metrics_finish(Buf *body, int exit_code);

// Writes a whole JSON error answer with a Status line:
// {"ok":false,"error":CODE[,"detail":DETAIL]} and LF. An empty `detail`
// writes no "detail" member; `detail` is never null. When memory ran out
// (also while building it), writes OUT_OF_MEMORY_ANSWER instead; the
// caller's exit code, 1, holds for both.
void emit_error(int status, const char *reason, const char *code, const char *detail);

// Writes the refusal of a request that did not pass the node password: a
// 401 with a JSON body, fixed.
void refusal_answer(void);

// Writes the refusal page for a browser: a 401 with an HTML header block
// of its own, then the `n` bytes of `page`, in one write.
void refusal_page_answer(const char *page, size_t n);

// Writes the control page: its HTML header block, then the `count` pieces of
// the document (fewer than 8), in one write.
void page_answer(const PlatPiece *document, int count);

#endif
