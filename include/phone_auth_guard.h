// The back-off of failed credential checks (token requests and the phone API's credentials
// line), against online PIN guessing.
//
// Failures are counted per phone name and per session. Up to PHONE_AUTH_FAILURES_FREE failures
// within PHONE_AUTH_WINDOW_S seconds cost nothing, so an honest phone that mistypes is not
// slowed; each failure beyond them refuses further checks of that name, and of that session,
// for a back-off that doubles from PHONE_AUTH_BACKOFF_FIRST_S up to PHONE_AUTH_BACKOFF_MAX_S. A
// refused check is answered as a wrong credential and logged at notice level with the phone
// name and the source address; a PIN never reaches this code. A check that succeeds clears the
// session's record; the name's record runs out with its window, so a guesser gains nothing from
// an honest phone's success in between. The records are bounded: at most PHONE_AUTH_RECORDS_MAX,
// the stalest dropped first.
#pragma once

#include <cstddef>
#include <ctime>

inline constexpr int PHONE_AUTH_FAILURES_FREE = 5;
inline constexpr time_t PHONE_AUTH_WINDOW_S = 60;
inline constexpr time_t PHONE_AUTH_BACKOFF_FIRST_S = 2;
inline constexpr time_t PHONE_AUTH_BACKOFF_MAX_S = 300;
inline constexpr size_t PHONE_AUTH_RECORDS_MAX = 4096;

// Call before checking the credentials of `name` in session `session_id` (either may be
// nullptr or empty, and is then not counted). True when the check must not run: the caller
// answers as for a wrong credential. The refusal has been logged, naming `source` (the sender's
// address, nullptr or empty for unknown).
bool phone_auth_guard_refused(const char *name, const char *session_id, const char *source);
// Call with the outcome of a check that ran.
void phone_auth_guard_record(const char *name, const char *session_id, bool succeeded);
// Forgets every record; for the module's unload and for tests.
void phone_auth_guard_reset(void);
