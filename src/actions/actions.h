// actions.h: the request actions.
//
// Each handler takes an account name already validated by the front ("" for
// the default account), writes the whole answer (headers, blank line, JSON
// body) to standard output and returns the process exit code: 0 for a
// success answer, 1 for an error answer.
#ifndef VG_ACTIONS_H
#define VG_ACTIONS_H

#include "respond/respond.h"

// The verification page the login CLI points at when it names none.
inline constexpr const char *DEFAULT_VERIFY_URL = "https://github.com/login/device";

int action_status(const char *name);
int action_accounts(const char *name);
int action_refresh(const char *name);
int action_start(const char *name, int force);
int action_poll(const char *name);
int action_cancel(const char *name);

// The second half of start, poll and refresh: the answer built from the
// tool's run result (a RUN_ value of tools.h) and its captured output. Each
// writes the whole answer and returns the exit code; the capture stays the
// caller's. Split from running the tool so that any tool output can be
// answered without starting a process.
int start_answer(int ran, const Buf *capture);
int poll_answer(const char *name, int ran, const Buf *capture);
int refresh_answer(const char *name, int ran, const Buf *capture);

#endif
