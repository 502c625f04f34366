// actions.h: the request actions.
//
// Each handler takes an account name already validated by the front ("" for
// the default account), writes the whole answer (headers, blank line, JSON
// body) to standard output and returns the process exit code: 0 for a
// success answer, 1 for an error answer.
#ifndef VG_ACTIONS_H
#define VG_ACTIONS_H

// The verification page the login CLI points at when it names none.
inline constexpr const char *DEFAULT_VERIFY_URL = "https://github.com/login/device";

int action_status(const char *name);
int action_accounts(const char *name);
int action_refresh(const char *name);
int action_start(const char *name, int force);
int action_poll(const char *name);
int action_cancel(const char *name);

#endif
