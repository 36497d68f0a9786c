// The back-off of failed credential checks (token requests and the phone API's credentials
// line), against online PIN guessing.
//
// Failures are counted where they come from: per session, and per phone name as asked from one
// source address (whatever its port). Up to PHONE_AUTH_FAILURES_FREE failures within
// PHONE_AUTH_WINDOW_S seconds cost nothing, so an honest phone that mistypes is not slowed; each
// failure beyond them refuses further checks in that session, and of that name from that
// address, for a back-off that doubles from PHONE_AUTH_BACKOFF_FIRST_S up to
// PHONE_AUTH_BACKOFF_MAX_S. A guesser who opens new sessions from one address is thus still held
// back, while a phone elsewhere is never refused for someone else's failures; nor is a phone
// behind the guesser's address in a session where it already passed a check of its name. A
// refused check is answered as a wrong credential and logged at notice level with the phone name
// and the source address; a PIN never reaches this code. A check that succeeds clears the
// session's record; the name's record from that address runs out with its window, so a guesser
// gains nothing from an honest phone's success in between. The records are bounded: at most
// PHONE_AUTH_RECORDS_MAX, each of bounded size, the stalest dropped first.
#pragma once

#include <cstddef>
#include <ctime>

#include "phone_user.h"

inline constexpr int PHONE_AUTH_FAILURES_FREE = 5;
inline constexpr time_t PHONE_AUTH_WINDOW_S = 60;
inline constexpr time_t PHONE_AUTH_BACKOFF_FIRST_S = 2;
inline constexpr time_t PHONE_AUTH_BACKOFF_MAX_S = 300;
inline constexpr size_t PHONE_AUTH_RECORDS_MAX = 4096;
// A key holds a kind, a session id or a source host, and a phone name, each cut as names are.
inline constexpr size_t PHONE_AUTH_KEY_MAX = 3 + 2 * static_cast<size_t>(PHONE_NAME_MAX);

// Call before checking the credentials of `name` in session `session_id` (either may be
// nullptr or empty, and is then not counted). True when the check must not run: the caller
// answers as for a wrong credential. The refusal has been logged, naming `source` (the sender's
// "host:port" or a SIP URI naming it; nullptr or empty for unknown, which counts as one address).
bool phone_auth_guard_refused(const char *name, const char *session_id, const char *source);
// Call with the outcome of a check that ran, with the same arguments.
void phone_auth_guard_record(const char *name, const char *session_id, const char *source, bool succeeded);
// The records kept, and the bytes of their keys (each at most PHONE_AUTH_KEY_MAX); for tests.
size_t phone_auth_guard_records(void);
size_t phone_auth_guard_key_bytes(void);
// Forgets every record; for the module's unload and for tests.
void phone_auth_guard_reset(void);
