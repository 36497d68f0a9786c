// Phone locations in the host database: one record per located phone, keyed by the phone's name,
// so that the module still reaches phones that took their configuration before a restart.
#pragma once

// The stored value's format: last_mac, last_uri and last_session_id of the phone.
inline constexpr const char *PHONE_USER_RECORD_FORMAT = "last_mac=%s;last_uri=%s;last_session_id=%s";
// The size of the formatted value, terminator included; longer values are cut.
inline constexpr int PHONE_USER_RECORD_SIZE = 1024;

struct phone_user;

// Writes the phone's location record (also declared with the token functions, which call it with
// the phone locked; the lock is re-entrant).
void phone_user_update_db_info(struct phone_user *user);

// Recreates one phone from a stored entry: `key` is the entry's full path ("/MoraviPhoneUsers/"
// and the phone's name, which may itself hold "/"), `value` is cut in place. The phone is linked
// with its location and its session is marked authenticated again. 0, or -1 when the entry was
// skipped (not of the family, no name, empty value, a phone of that name exists already, or no
// memory).
int phone_user_db_restore_entry(const char *key, char *value);
