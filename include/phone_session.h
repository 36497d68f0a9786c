// Phone sessions: the module's record of each phone that completed the certificate handshake,
// kept in one container and looked up by session id.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "phone_crypto.h"
#include "phone_ref.h"

struct cvo_container;

// A user took a configuration token in this session.
#define SESSION_FLAG_AUTHENTICATED 0x1
// The session no longer belongs to the user that took it.
#define SESSION_FLAG_INACTIVE 0x2

inline constexpr size_t PHONE_SESSION_ID_SIZE = 128;
inline constexpr int PHONE_SESSION_BUCKETS = 257;
// The host database family of stored sessions.
inline constexpr const char *PHONE_SESSION_DB_FAMILY = "MoraviPhoneSessions";

struct phone_free_deleter {
  void operator()(void *p) const { free(p); }
};
using phone_owned_text = std::unique_ptr<char, phone_free_deleter>;

struct phone_x509_free {
  void operator()(X509 *x) const { X509_free(x); }
};

// A reference-counted host object (cvo_alloc) with a lock of its own. The fields set before the
// session is linked (session_id, contact, mac, client_cert, client_x509, created, auth_flags)
// never change afterwards and are read without the lock.
struct phone_session {
  // Guarded by the session's lock during every cipher operation; key material filled by the
  // handshake before the session's id reaches the phone.
  phone_crypto_ctx crypto;
  char session_id[PHONE_SESSION_ID_SIZE] = {};
  phone_owned_text contact;      // the phone's contact URI; never absent
  phone_owned_text mac;          // the MAC address as the phone sent it, or none
  phone_owned_text client_cert;  // the client certificate PEM, or none when copying it failed
  std::unique_ptr<X509, phone_x509_free> client_x509;
  int auth_flags = 0;
  uint8_t flags = 0;  // SESSION_FLAG_*; guarded by the session's lock
  // The host database holds this session's record as it stands: written since the session was
  // last marked, and not deleted since. Guarded by the session's lock.
  bool record_stored = false;
  // Counted among the sessions not yet authenticated (phone_session_caps.cpp) until it is
  // authenticated or destroyed; the digest of its certificate keys the count of that certificate.
  // Guarded by the session's lock.
  bool counted_unauthenticated = false;
  unsigned char cert_digest[32] = {};
  time_t created = 0;
  time_t last_activity = 0;  // guarded by the session's lock
};

using phone_session_ref = phone_ref<phone_session>;

// The hash of a container key (session ids and incoming message ids): djb2 over the lower-case
// characters, XOR variant, in wrapping 32-bit arithmetic.
uint32_t phone_msg_key_hash(const char *key);

// Builds a session id from the creation time, the contact URI and a random number into `out`
// (PHONE_SESSION_ID_SIZE bytes).
void phone_session_make_id(time_t t, const char *contact, long r, char *out);

// Creates and releases the container of sessions. create: 0 or -1.
int phone_sessions_create(void);
void phone_sessions_release(void);
// The container, or nullptr while the messaging layer is down.
struct cvo_container *phone_sessions_container(void);
// Number of linked sessions.
int phone_sessions_count(void);

// Sessions not yet authenticated that one client certificate, and all certificates together,
// may hold; a handshake beyond either cap unlinks the oldest such session of its certificate, or
// of all, to make room for its own.
inline constexpr int PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX = 8;
inline constexpr int PHONE_SESSIONS_UNAUTHENTICATED_MAX = 2048;
// Makes room for `incoming` (verified, not yet linked) under both caps. Sessions are counted as
// they are linked and as they stop counting, so a handshake below both caps walks no session; one
// at a cap walks them all to find the oldest.
void phone_session_cap_unauthenticated(struct cvo_container *c, const phone_session *incoming);
// Counts `s`, just linked and not authenticated, against the caps; uncounts it when it is
// authenticated or destroyed (once, whichever comes first). Call with the session's lock held,
// or with no other reference to the session.
void phone_session_count_unauthenticated(phone_session *s);
void phone_session_uncount_unauthenticated(phone_session *s);
// The sessions counted now: in all, and of the certificate of `s`.
int phone_sessions_unauthenticated_counted(const phone_session *s, int *of_cert);

// A new linked session with one reference for the caller, or nullptr (no certificate, a
// certificate that does not verify, no contact, or an allocation failure). `mac` and `id` may be
// null or empty; without an id one is generated.
phone_session *session_alloc(const char *mac, const char *contact, const char *cert, const char *id);
// The session of that id (compared without regard to case, cut to 127 characters) with one
// reference for the caller, or nullptr. A given MAC (even empty) must equal the session's, when
// it has one, without regard to case; a given contact must equal the session's by
// sip_uri_compare.
phone_session *session_find(const char *id, const char *mac, const char *contact);

// Sets the session's last activity to `now`, under its lock.
void phone_session_touch(phone_session *s, time_t now);

// The session's auth_flags, or -1 when there is no such session.
int phone_msg_session_get_auth_flags(const char *session_id);
// The flag word that new sessions copy.
uint32_t phone_msg_get_global_auth_flags(void);

// Unlinks expired sessions: an authenticated one only when it is also inactive and idle for more
// than 59 seconds; any other when idle for more than 119 seconds.
void phone_msg_session_sweep(time_t now);

// Verifies a client certificate against the trusted CA certificate: 1 when it verifies, 0
// otherwise. The parsed certificate is kept in the session's client_x509 either way.
int session_verify_cert(phone_session *s, const char *pem);

// The trusted CA certificate's PEM text, or nullptr when none was handed over.
const char *phone_message_trusted_ca_cert(void);
// Frees the stored CA certificate (at unload).
void phone_message_free_cert(void);
