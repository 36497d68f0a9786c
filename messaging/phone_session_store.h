// The session store: every authenticated session is kept as one record in the host database,
// its common password encrypted under the module's session-store pass phrase, so that phones
// keep their sessions across a restart.
#pragma once

#include <string>

struct phone_session;

// The stored value's format; the key is the session id.
inline constexpr const char *PHONE_SESSION_RECORD_FORMAT =
    "mac=%s;auth_flags=%d;data=%s;data_len=%d;ran=%s;contact=%s;client_cert=%s";

// Sets up the store's cipher context with the pass phrase as key material. 0, or -1 when the
// pass phrase is empty.
int phone_session_store_init(const std::string &pass_phrase);
// Wipes the store's key.
void phone_session_store_release(void);

// Writes the session's record unless the session is inactive.
void phone_session_update_db_info(phone_session *s);
// Deletes the record of a session id.
void phone_session_db_delete(const char *session_id);
// Rebuilds the session of a stored record (the value is cut in place) as authenticated and
// inactive, and deletes the record until the session is claimed again. 0, or -1 when the record
// was skipped and stays in the database: contact, data, ran or data_len missing or empty, a
// data_len outside 1 to what the data can carry (and a save could write back), or a certificate
// that is missing or no longer verifies.
int phone_session_db_restore_entry(const char *session_id, char *value);
// Restores every stored record; returns how many were restored.
int phone_session_db_restore_all(void);
