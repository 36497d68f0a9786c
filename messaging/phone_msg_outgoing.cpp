// The write path of the phone protocol: a reply, notice or module request is built in a
// phone_msg_outgoing, then sent to one session as numbered parts, plain or encrypted.
//
// An encrypted message is one cipher stream over the whole body: each part carries the base64
// text of exactly the ciphertext produced while its own text was fed, so every part decodes on
// its own and the phone joins the bytes. The session's lock is held for the whole send: it guards
// the session's cipher context against other sends and against the read path's decryption.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "corvane/lock.h"
#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/utils.h"
#include "phone_host_ptr.h"
#include "phone_msg.h"
#include "phone_network_handler2.h"
#include "phone_protocol.h"
#include "phone_secret_buffer.h"
#include "phone_session.h"
#include "phone_settings.h"
#include "scoped_lock.h"

namespace {

constexpr const char *NO_SESSION_TEXT = "Could not find session for outgoing msg! \n";
constexpr const char *SEND_ERROR_TEXT = "error sending phone msg, session id %s\n";
// The extension of the routing context that sends the module's parts to the phone.
constexpr const char *OUTGOING_EXTEN = "moravi_phone_module";
// The message's text fields start in a pool of this size, which grows for the long ones (a
// wrapped password, a token).
constexpr int STRING_POOL_SIZE = 256;
constexpr int COUNTER_MAX = 100000;

// The number of the latest send; read and advanced only under outgoing_msg_counter_lock, and
// nothing is taken under that lock.
PHONE_MUTEX_DEFINE_STATIC(outgoing_msg_counter_lock);
int32_t outgoing_msg_counter PHONE_GUARDED_BY(outgoing_msg_counter_lock) = 1;

int next_send_number() {
  phone_scoped_lock guard(&outgoing_msg_counter_lock);
  outgoing_msg_counter++;
  if (outgoing_msg_counter > COUNTER_MAX) outgoing_msg_counter = 1;
  return outgoing_msg_counter;
}

// Characters of the base64 text of n bytes (with padding).
size_t b64_len(size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64 text of `len` bytes into out, or returns nullptr when it would not fit.
const char *encode_into(const unsigned char *bytes, int len, char *out, int out_size) {
  if (len < 0 || b64_len(static_cast<size_t>(len)) + 1 > static_cast<size_t>(out_size)) return nullptr;
  out[0] = '\0';
  if (len > 0) cvn_base64encode(out, bytes, len, out_size);
  return out;
}

// A ciphertext work buffer wiped when it goes: sized for one update of `length` bytes and a
// final block.
class cipher_buffer {
 public:
  explicit cipher_buffer(int length) : size_(static_cast<size_t>(length) + 2 * EVP_MAX_BLOCK_LENGTH) {
    bytes_ = static_cast<unsigned char *>(calloc(size_, 1));
  }
  ~cipher_buffer() {
    if (bytes_) OPENSSL_cleanse(bytes_, size_);
    free(bytes_);
  }
  cipher_buffer(const cipher_buffer &) = delete;
  cipher_buffer &operator=(const cipher_buffer &) = delete;
  unsigned char *data() const { return bytes_; }

 private:
  size_t size_;
  unsigned char *bytes_;
};

// Shared body of update and final: feeds the bytes (and finishes the stream when `finish`) and
// writes the base64 text of what came out.
const char *encrypt_encode_step(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                int enabled, bool finish) {
  if (!enabled) return text;
  if (!out || out_size <= 0 || length < 0 || (length > 0 && !text)) return nullptr;
  out[0] = '\0';
  cipher_buffer work(length);
  if (!work.data()) return nullptr;
  int n = 0;
  if (phone_crypto_encrypt_update(reinterpret_cast<const unsigned char *>(text), length, work.data(), &n, ctx) < 0)
    return nullptr;
  int total = n;
  if (finish) {
    int m = 0;
    if (phone_crypto_encrypt_final(work.data() + total, &m, ctx) < 0) return nullptr;
    total += m;
  }
  return encode_into(work.data(), total, out, out_size);
}

void log_alloc_failure(const char *func, int line) { cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, func, line, __FILE__); }

// Sets a header when the value is set. False only when setting a non-empty value failed.
bool set_header(cvn_msg *part, const char *name, const char *value) {
  if (!value || !*value) return true;
  return cvn_msg_set_var(part, name, value) == 0;
}

// What one send decided before its parts are built.
struct send_plan {
  std::string context;
  std::string error_id;  // the status in decimal, for a reply with a status
  bool encrypted = false;
  size_t limit = PHONE_PART_MAX_PLAIN;
  char salt_hex[2 * PHONE_CRYPTO_SALT_LEN + 1] = {};
  // The one-shot headers' texts, "" until a value is encrypted into them.
  char password_enc[PHONE_OUTGOING_B64_SIZE];
  char token_enc[PHONE_OUTGOING_B64_SIZE];
  std::string number;  // this send's number in decimal
  send_plan() { password_enc[0] = token_enc[0] = '\0'; }
};

// The headers every part carries, in the protocol's order. False when one could not be set.
bool set_part_headers(cvn_msg *part, const phone_msg_outgoing *msg, const char *session_id, const send_plan &plan) {
  bool ok = true;
  if (*msg->response_type)
    ok &= set_header(part, PHONE_HDR_RESPONSE_TYPE, msg->response_type);
  else
    ok &= set_header(part, PHONE_HDR_REQUEST_TYPE, msg->request_type);
  ok &= set_header(part, PHONE_HDR_USERNAME, msg->username);
  ok &= set_header(part, PHONE_HDR_RESPONSE_URI, msg->response_uri);
  ok &= set_header(part, PHONE_HDR_TOKEN_AUTH, msg->token_auth_requirements);
  ok &= set_header(part, PHONE_HDR_USERLIST_AUTH, msg->userlist_auth_requirements);
  ok &= set_header(part, PHONE_HDR_PASSWORD, msg->password);
  ok &= set_header(part, PHONE_HDR_EVENT_NAME, msg->event_name);
  ok &= set_header(part, PHONE_HDR_SESSION, session_id);
  ok &= set_header(part, PHONE_HDR_HTTP_STATUS, msg->http_status);
  ok &= set_header(part, PHONE_HDR_ERROR_ID, plan.error_id.c_str());
  ok &= set_header(part, PHONE_HDR_PASSWORD, plan.password_enc);
  ok &= set_header(part, PHONE_HDR_CONFIG_TOKEN, plan.token_enc);
  return ok;
}

// Builds and queues every part. Call with the session's lock held. False on the first failure.
bool send_parts(phone_msg_outgoing *msg, const char *session_id, phone_session *session, const send_plan &plan) {
  const char *prefix = *msg->event_name ? PHONE_EVENT_PREFIX : "";
  const size_t prefix_len = strlen(prefix);
  const size_t room = plan.limit - prefix_len;
  const size_t total = static_cast<size_t>(msg->body_len);
  size_t offset = 0;
  char b64[PHONE_OUTGOING_B64_SIZE];
  // One part's text in the clear, its terminator included.
  phone_secret_buffer text(prefix_len + std::min(room, total) + 1);

  if (plan.encrypted && phone_crypto_encrypt_init(&session->crypto) < 0) return false;
  for (int part_no = 0;; part_no++) {
    phone_msg_ptr part(cvn_msg_alloc());
    if (!part) return false;
    if (cvn_msg_set_context(part.get(), "%s", plan.context.c_str()) != 0) return false;
    if (cvn_msg_set_exten(part.get(), "%s", OUTGOING_EXTEN) != 0) return false;
    if (!set_part_headers(part.get(), msg, session_id, plan)) return false;

    size_t take = std::min(room, total - offset);
    memcpy(text.chars(), prefix, prefix_len);
    memcpy(text.chars() + prefix_len, msg->body + offset, take);
    const int text_len = static_cast<int>(prefix_len + take);
    text.chars()[text_len] = '\0';
    offset += take;
    const bool last = offset >= total;

    const char *part_body = text.chars();
    if (plan.encrypted) {
      part_body = last ? encrypt_encode_final(text.chars(), text_len, b64, sizeof b64, &session->crypto, 1)
                       : encrypt_encode_update(text.chars(), text_len, b64, sizeof b64, &session->crypto, 1);
      if (!part_body) return false;
    }
    if (cvn_msg_set_body(part.get(), "%s", part_body) != 0) return false;
    if (plan.encrypted && cvn_msg_set_var(part.get(), PHONE_HDR_SALT, plan.salt_hex) != 0) return false;

    char seq[16];
    snprintf(seq, sizeof seq, "%d", part_no);
    cvn_msg_set_var(part.get(), PHONE_HDR_SEQUENCE, seq);
    if (*msg->id)
      cvn_msg_set_var(part.get(), PHONE_HDR_ID, msg->id);
    else if (*msg->request_type)
      cvn_msg_set_var(part.get(), PHONE_HDR_ID, plan.number.c_str());
    if (last) cvn_msg_set_var(part.get(), PHONE_HDR_FINISHED, PHONE_FINISHED_VALUE);

    phone_network_handler2_write_msg(part.release());
    if (last) return true;
  }
}

// Chooses the form, appends what the body needs and encrypts the one-shot headers. Call with the
// session's lock held. False when an encryption refused.
bool plan_send(phone_msg_outgoing *msg, phone_session *session, send_plan &plan) {
  if (msg->status != 0) {
    plan.error_id = std::to_string(msg->status);
    const char *text = phone_status_text_of(msg->status);
    phone_msg_body_append(msg, text, static_cast<int>(strlen(text)));
  } else if (strcasecmp(msg->response_type, PHONE_RESP_HANDSHAKE) != 0) {
    if (phone_crypto_new_salt(&session->crypto) != 1) return false;
    plan.encrypted = true;
    plan.limit = PHONE_PART_MAX_ENCRYPTED;
    phone_crypto_salt_hex(session->crypto.salt, plan.salt_hex);
  }
  if (msg->body_len == 0) phone_msg_body_append(msg, PHONE_EMPTY_BODY, static_cast<int>(strlen(PHONE_EMPTY_BODY)));

  if (plan.encrypted) {
    struct one_shot {
      const char *value;
      char *out;
    } shots[] = {{msg->password_to_encrypt, plan.password_enc}, {msg->config_token, plan.token_enc}};
    for (const one_shot &s : shots) {
      if (!*s.value) continue;
      if (!encrypt_encode_whole(s.value, static_cast<int>(strlen(s.value)), s.out, PHONE_OUTGOING_B64_SIZE,
                                &session->crypto, 1))
        return false;
    }
  }
  return true;
}

}  // namespace

phone_msg_outgoing *phone_msg_outgoing_alloc(void) {
  auto *msg = new (std::nothrow) phone_msg_outgoing();  // every field zero, the body empty
  if (!msg) {
    log_alloc_failure(__func__, __LINE__);
    return nullptr;
  }
  if (cvn_string_field_init(msg, STRING_POOL_SIZE) != 0) {
    delete msg;
    return nullptr;
  }
  return msg;
}

int phone_msg_body_append(phone_msg_outgoing *msg, const char *bytes, int length) {
  if (!msg || length < 0 || (length > 0 && !bytes)) return -1;
  if (length == 0) return 0;
  if (length > INT32_MAX - msg->body_len) {
    log_alloc_failure(__func__, __LINE__);
    return -1;
  }
  const size_t need = static_cast<size_t>(msg->body_len) + static_cast<size_t>(length);
  // Room doubles, so a body appended in many pieces (a served file) is copied a few times only.
  if (need > msg->body_store.size() &&
      !msg->body_store.grow(std::max(need, std::min(2 * msg->body_store.size(), size_t{INT32_MAX})))) {
    log_alloc_failure(__func__, __LINE__);
    return -1;
  }
  msg->body = msg->body_store.chars();
  memcpy(msg->body + msg->body_len, bytes, static_cast<size_t>(length));
  msg->body_len += length;
  return 0;
}

void phone_msg_body_clear(phone_msg_outgoing *msg) {
  if (!msg) return;
  if (msg->body) OPENSSL_cleanse(msg->body, static_cast<size_t>(msg->body_len));
  msg->body_len = 0;
}

int phone_msg_outgoing_destroy(phone_msg_outgoing *msg) {
  if (!msg) return 0;
  // The body and the one-shot values may hold secrets in the clear: wiped before they are freed.
  phone_msg_body_clear(msg);
  for (const char *secret : {msg->config_token, msg->password_to_encrypt})
    if (secret) OPENSSL_cleanse(const_cast<char *>(secret), strlen(secret));
  cvn_string_field_free_memory(msg);
  delete msg;
  return 0;
}

const char *encrypt_encode_whole(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled) {
  if (!enabled) return text;
  if (!out || out_size <= 0) return nullptr;
  out[0] = '\0';
  if (phone_crypto_encrypt_init(ctx) < 0) return nullptr;
  return encrypt_encode_step(text, length, out, out_size, ctx, enabled, true);
}

const char *encrypt_encode_update(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                  int enabled) {
  return encrypt_encode_step(text, length, out, out_size, ctx, enabled, false);
}

const char *encrypt_encode_final(const char *text, int length, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled) {
  return encrypt_encode_step(text, length, out, out_size, ctx, enabled, true);
}

int phone_msg_outgoing_send(phone_msg_outgoing *msg, const char *session_id) {
  if (!session_id) session_id = "";
  if (!msg) {
    cvn_log(LOG_WARNING, SEND_ERROR_TEXT, session_id);
    return -1;
  }
  send_plan plan;
  plan.context = phone_settings_message_context();
  phone_session_ref session(session_find(session_id, nullptr, nullptr));
  if (!session) {
    cvn_log(LOG_WARNING, "%s", NO_SESSION_TEXT);
    cvn_log(LOG_WARNING, SEND_ERROR_TEXT, session_id);
    return -1;
  }

  bool ok;
  {
    phone_object_lock lock(session.get());
    plan.number = std::to_string(next_send_number());
    ok = plan_send(msg, session.get(), plan);
    if (ok && msg->body_len > 0) ok = send_parts(msg, session_id, session.get(), plan);
    if (ok) session->last_activity = cvn_time_now();
    // Only a buffer a value was encrypted into holds anything to wipe.
    if (*msg->password_to_encrypt) OPENSSL_cleanse(plan.password_enc, sizeof plan.password_enc);
    if (*msg->config_token) OPENSSL_cleanse(plan.token_enc, sizeof plan.token_enc);
  }
  if (!ok) {
    cvn_log(LOG_WARNING, SEND_ERROR_TEXT, session_id);
    return -1;
  }
  return 0;
}

void phone_msg_outgoing_counter_reset(void) {
  phone_scoped_lock guard(&outgoing_msg_counter_lock);
  outgoing_msg_counter = 1;
}

void phone_msg_outgoing_counter_set(int value) {
  phone_scoped_lock guard(&outgoing_msg_counter_lock);
  outgoing_msg_counter = value;
}

int phone_msg_outgoing_counter_value(void) {
  phone_scoped_lock guard(&outgoing_msg_counter_lock);
  return outgoing_msg_counter;
}
