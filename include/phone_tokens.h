// Configuration tokens and phone locations.
//
// A token names the phone, the device (MAC address) that obtained it, and the phone's PIN and the
// server's global PIN in hashed form, so it stops matching when another device takes the phone
// over or when either PIN changes. Every token built or accepted records the phone's location
// (last_mac, last_uri, last_session_id): where the configuration-update notice goes. When the
// configuration moves to another device, the device that held it before is told to reconfigure
// itself and its session is marked inactive.
//
// Tokens are secrets: nothing here logs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "phone_settings.h"

struct phone_user;

// The word that stands for every absent or empty PIN in a token's hashed fields.
inline constexpr const char *PHONE_TOKEN_EMPTY_PIN = "none";
// The size of the token buffers the request handlers use.
inline constexpr size_t PHONE_TOKEN_SIZE = 1024;

// The token hash: h = 5381; h = (h * 33) XOR c for each byte c taken as a signed 8-bit value, in
// wrapping 32-bit arithmetic. Keeps the letter case.
int32_t phone_token_hash(const char *text);
// The hashed field of a PIN as it stands in a token: |H(pin)|, with the fixed word for an absent
// or empty PIN; the most negative value, which has no absolute value, stays as it is.
int32_t phone_token_pin_field(const char *pin);

// Writes the phone's token for the device `mac` into `out` (cut to size - 1 characters, always
// terminated), records the location (mac, response_uri, session_id) and clears the location of
// any other phone last seen at `response_uri` in another session. The caller holds
// module_cfg_lock; the phone stays the caller's.
void phone_user_config_token_build(struct phone_user *user, const char *mac, const char *session_id,
                                   const char *response_uri, const char *globalpin, char *out, size_t size)
    PHONE_REQUIRES(module_cfg_lock);

// The phone that owns `token`, as a new reference, or nullptr. A phone name may contain "-":
// every "-" of the token is tried as the end of the name. The token must equal the phone's
// expected token byte for byte, and a non-empty `mac` must equal the phone's stored last_mac
// (ignoring case). On success the location is recorded (keeping the stored MAC address, which
// the token names); on failure nothing changes. The caller holds module_cfg_lock.
struct phone_user *phone_user_find_by_token(const char *token, const char *mac, const char *session_id,
                                            const char *response_uri, const char *globalpin)
    PHONE_REQUIRES(module_cfg_lock);

// The phone a token request means: the first phone whose primary line is named `username` or
// has it as extension; else (no user name) the first whose `mac` equals `mac`; else the phone
// named `username`. Copies its name into `out` (at most size - 1 characters) and returns 0, or
// returns -1 with `out` untouched. Either text may be null.
int phone_username_for_token(const char *username, const char *mac, char *out, size_t size);

// Records a location: a phone that moved (other MAC address or response URI) is first sent the
// reconfiguration notice at its old location; an old session other than `session_id` is marked
// inactive; the new session is marked authenticated and the location is written to the host
// database.
void token_set_last_info(struct phone_user *user, const char *response_uri, const char *session_id, const char *mac);
