// Phone messages as the module handles them: the outgoing record that replies and notices are
// built in and the send that encrypts, splits and queues it; the incoming record that the read
// path gathers parts into, validates, joins and decrypts; and the certificate handshake the read
// path answers itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "corvane/strings.h"
#include "phone_crypto.h"
#include "phone_secret_buffer.h"

struct cvn_msg;
struct cvn_str;
struct phone_session;

// ---------------------------------------------------------------------------------------------
// Outgoing messages
// ---------------------------------------------------------------------------------------------

// A reply, notice or module request, owned by its sender from alloc to destroy. An empty string
// field counts as unset.
struct phone_msg_outgoing {
  char *body;  // body_len bytes, no terminator, in body_store; NULL until the first append
  int32_t body_len;
  int32_t status;  // 0, or a reply status code
  CVN_DECLARE_STRING_FIELDS(CVN_STRING_FIELD(request_type); CVN_STRING_FIELD(response_type);
                            CVN_STRING_FIELD(response_uri); CVN_STRING_FIELD(userlist_auth_requirements);
                            CVN_STRING_FIELD(token_auth_requirements);
                            CVN_STRING_FIELD(config_token);                          // sent encrypted one-shot
                            CVN_STRING_FIELD(username); CVN_STRING_FIELD(password);  // sent as given
                            CVN_STRING_FIELD(password_to_encrypt);                   // sent encrypted one-shot
                            CVN_STRING_FIELD(id);
                            CVN_STRING_FIELD(event_name);  // makes "Command: " the start of every part text
                            CVN_STRING_FIELD(http_status););
  // The body's bytes (a reply may carry a line's password or a served file): wiped when the
  // body grows and when the record goes.
  phone_secret_buffer body_store;
};

// A new record: empty body, status 0, every field empty; nullptr when memory runs out.
phone_msg_outgoing *phone_msg_outgoing_alloc(void);
// Appends `length` bytes to the body. 0, or -1 (logged; the body stays as it was).
int phone_msg_body_append(phone_msg_outgoing *msg, const char *bytes, int length);
// Empties the body (its bytes wiped): a reply whose document could not be appended whole.
void phone_msg_body_clear(phone_msg_outgoing *msg);
// Frees the record (nullptr accepted). Returns 0.
int phone_msg_outgoing_destroy(phone_msg_outgoing *msg);
// Sends the message to the session of that id: plain when it has a status or is a handshake
// answer, encrypted otherwise, in as many parts as the body needs. 0 when every part was queued,
// -1 otherwise (parts queued before a failure stay sent). The record stays the caller's; the send
// may append the status text or "empty body" to its body.
int phone_msg_outgoing_send(phone_msg_outgoing *msg, const char *session_id);

struct phone_msg_outgoing_free {
  void operator()(phone_msg_outgoing *m) const { phone_msg_outgoing_destroy(m); }
};
using phone_msg_outgoing_ptr = std::unique_ptr<phone_msg_outgoing, phone_msg_outgoing_free>;

// The one-shot and stream encryptions behind the send, also used by the session store. Each
// writes the base64 text of the ciphertext it produced into `out` (out_size bytes, terminated)
// and returns `out`; returns `text` unchanged when not `enabled`; returns nullptr when the cipher
// refuses (no key) or when the base64 text would not fit into `out` (it is never cut).
// whole: a fresh cipher stream over all `length` bytes, finished.
const char *encrypt_encode_whole(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled);
// update: feeds the bytes into the running stream; final: the same, then finishes the stream.
const char *encrypt_encode_update(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                  int enabled);
const char *encrypt_encode_final(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled);

// The output size the send gives each part's base64 text and each one-shot header.
inline constexpr int PHONE_OUTGOING_B64_SIZE = 1301;

// Sets the outgoing message counter back to its value at load (1: the first send takes 2).
void phone_msg_outgoing_counter_reset(void);
// Sets the counter to a value; for tests.
void phone_msg_outgoing_counter_set(int value);
// The counter's current value (the number the latest send took); for tests.
int phone_msg_outgoing_counter_value(void);

// ---------------------------------------------------------------------------------------------
// Incoming messages
// ---------------------------------------------------------------------------------------------

// One part of an incoming message: owns its host message.
struct phone_msg_part {
  phone_msg_part *next;
  struct cvn_msg *msg;
  int32_t seq;
};

// One message from a phone: gathered part by part, then complete, validated and decrypted. A
// reference-counted host object.
struct phone_msg_incoming {
  char id[128];          // X-Moravi-AppServer-ID of the part that created it
  char session_id[128];  // X-Moravi-AppServer-Session of that part
  CVN_DECLARE_STRING_FIELDS(CVN_STRING_FIELD(request_type); CVN_STRING_FIELD(response_type);
                            CVN_STRING_FIELD(response_uri); CVN_STRING_FIELD(username); CVN_STRING_FIELD(mac);
                            CVN_STRING_FIELD(password);         // decrypted; empty for a plain message
                            CVN_STRING_FIELD(config_password);  // decrypted; empty for a plain message
                            CVN_STRING_FIELD(config_token);     // decrypted; empty for a plain message
                            CVN_STRING_FIELD(to_host); CVN_STRING_FIELD(to_port); CVN_STRING_FIELD(phone_model););
  phone_msg_part *parts_head;  // ascending sequence order, one part per number
  phone_msg_part *parts_tail;
  // The parts by number, for ordered insertion; NULL for a message of one part that came whole,
  // which is never held among the partial messages and keeps its part in whole_part.
  struct phone_msg_part_index *parts_index;
  phone_msg_part whole_part;
  struct cvn_msg *first_msg;  // borrowed from the lowest part; set on completion
  struct cvn_str *body;       // joined (and decrypted) body text
  int32_t parts_received;
  int32_t final_sequence;
  int32_t finished;
  time_t last_activity;  // arrival of the latest part that added to it; it expires counting from it
  int64_t bytes;         // what its parts hold (bodies, headers and a fixed cost per part)
  char source[64];       // host address the first part came from (its response URI)
};

// Bounds on the partial messages, so that parts that never complete a message hold a fixed
// amount of memory at most. A part beyond a bound is dropped (with a rate-limited warning), and so
// are the later parts of its message. One host address may hold half of all: the phones of a
// site behind one address (NAT, a border proxy) re-handshake together.
inline constexpr int PHONE_PARTIAL_MAX_MESSAGES = 128;                               // in all
inline constexpr int PHONE_PARTIAL_MAX_PER_SOURCE = PHONE_PARTIAL_MAX_MESSAGES / 2;  // from one host address
inline constexpr int PHONE_PARTIAL_MAX_PARTS = 64;                                   // parts of one message
inline constexpr int64_t PHONE_PARTIAL_MAX_BYTES = 64 * 1024;                        // bytes of one message
inline constexpr int64_t PHONE_PARTIAL_PART_COST = 256;                              // fixed cost counted per part
inline constexpr time_t PHONE_PARTIAL_MAX_AGE = 40;                                  // seconds after its latest part
// Messages whose later parts are refused because one of theirs was, remembered at most.
inline constexpr int PHONE_PARTIAL_MAX_REFUSED = 4 * PHONE_PARTIAL_MAX_MESSAGES;

// Creates and releases the container of partial messages (part of the messaging layer's load
// and unload). create: 0 or -1. Release drops every partial message.
int phone_msg_incoming_create(void);
void phone_msg_incoming_release(void);
// Partial messages waiting for more parts, and the bytes they hold; for diagnostics and tests.
int phone_msg_incoming_pending(void);
int64_t phone_msg_incoming_pending_bytes(void);

// Waits for parts (each wait at most `timeout_ms`) until a request or a phone's response is
// complete, and returns it with one reference for the caller; nullptr when a wait ran out or was
// woken, or when the message just completed was a handshake (answered here) or names no session.
phone_msg_incoming *phone_msg_incoming_read(int timeout_ms);
// Drops the caller's reference. Returns 0.
int phone_msg_incoming_unref(phone_msg_incoming *msg);
// A header of the message's lowest part, or nullptr.
const char *phone_msg_incoming_header(const phone_msg_incoming *msg, const char *name);

// A counted reference to an incoming message, dropped with its holder.
struct phone_msg_incoming_unref_fn {
  void operator()(phone_msg_incoming *m) const { phone_msg_incoming_unref(m); }
};
using phone_msg_incoming_ptr = std::unique_ptr<phone_msg_incoming, phone_msg_incoming_unref_fn>;

// Answers a part that names no valid session with the plain session-timeout answer, when its
// request type is one that gets it and it carries a response URI.
void phone_msg_send_timeout(const struct cvn_msg *part);

// ---------------------------------------------------------------------------------------------
// Certificate handshake
// ---------------------------------------------------------------------------------------------

// The module's server certificate text, sent as the body of every handshake answer: 572
// characters in 10 lines, no line break at the end.
extern const char PHONE_SERVER_CERT[];
inline constexpr int PHONE_SERVER_CERT_LEN = 572;

// Creates the session of a complete handshake and sends the handshake answer, or logs why not.
void handle_handshake_request(phone_msg_incoming *msg);
// Draws the 40-byte common password into the session and puts its RSA-wrapped base64 form into
// the message's password. 0, or -1 (logged) when the certificate's key is not a usable RSA key.
int set_common_password(phone_msg_outgoing *msg, phone_session *session);
// Fills the two requirement fields from the session's authentication flags.
void set_auth_requirements(phone_msg_outgoing *msg, const phone_session *session);

inline constexpr int PHONE_COMMON_PASSWORD_LEN = 40;
