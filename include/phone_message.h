// The messaging layer as the module core drives it: load, reload, unload, the trusted CA, the
// global authentication flags, and the wake-up of a blocked read.
#pragma once

#include <cstdint>

// Creates the session-store cipher, the containers, the routing context, the CLI list of
// sessions, restores stored sessions and registers the message technology. 0 or -1.
int phone_msg_load(const char *filename);
// Rebuilds the routing dialplan context. 0 or -1.
int phone_msg_reload(const char *filename);
int phone_msg_unload(void);

// Keeps the first CA certificate it is given (base64 of a PEM certificate). 0 or -1.
int phone_message_set_cert(const char *cert_b64);
// The flag word copied into every session created from now on.
void phone_msg_set_global_auth_flags(uint32_t flags);

// Makes a read that waits for the next part return at once (used to stop phone_main).
void phone_msg_incoming_wakeup(void);

// Session marks used by the phones-and-lines subsystem: mark the session of that id inactive
// (and delete its stored record), or authenticated again (and save it). Nothing happens for a
// missing or empty id or one that names no session.
void phone_msg_session_mark_inactive(const char *session_id);
void phone_msg_session_mark_authenticated(const char *session_id);
