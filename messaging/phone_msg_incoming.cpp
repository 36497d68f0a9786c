// The read path of the phone protocol: parts come off the receive queue, are checked against
// their session and the protocol's rules, and are gathered by session and ID until a message is
// complete; then its body and secret headers are joined and decrypted and it goes to the caller.
//
// Only the request service thread enters here. Partial messages are keyed by session id and
// message ID together, so parts of two sessions never meet in one message; handshake parts, which
// are admitted without a session, are keyed apart from every session. A message completes only
// once every number from 0 to the final one is present (a repeated number is ignored). Partial
// messages are bounded in number (in all and per source address), in parts and in bytes, so
// parts that never complete a message hold a fixed amount of memory at most; a message a part of
// which was refused at a bound has its later parts refused too, as it can never complete. A
// partial message expires 40 seconds after its latest part; since only a part that adds to it
// counts and its parts and bytes are bounded, a trickle of parts keeps it for a bounded time at
// most. Idle sessions and expired partial messages are swept before every wait for a part.
#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <new>
#include <string>
#include <unordered_map>

#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/netsock.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "corvane/utils.h"
#include "phone_drop_warning.h"
#include "phone_host_ptr.h"
#include "phone_msg.h"
#include "phone_network_handler2.h"
#include "phone_protocol.h"
#include "phone_session.h"
#include "phone_settings.h"
#include "phone_utils.h"
#include "reqresp_parser.h"
#include "phone_ref.h"
#include "phone_secret_buffer.h"
#include "scoped_lock.h"

// The parts of a message by number; a record's nodes are also linked in that order.
struct phone_msg_part_index {
  std::map<int32_t, phone_msg_part *> by_seq;
};

namespace {

constexpr const char *NO_CONTACT_TEXT =
    "Message dropped because of lacking proper credentials to match to session. Contact is required. \n";
constexpr const char *NO_SESSION_ID_TEXT = "Message dropped because of lacking session id\n";
constexpr const char *NO_SESSION_TEXT = "Message dropped, could not be matched to a valid session. \n";
constexpr const char *NO_TYPE_TEXT = "Message dropped due to lack of response or request type. \n";
constexpr const char *PLAIN_CORVANE_TEXT = "CorvaneRequest dropped due to lack of encryption. \n";
constexpr const char *PLAIN_USERLIST_TEXT = "UserlistResponse dropped due to lack of encryption. \n";
constexpr const char *BAD_MAC_TEXT = "Message dropped because of an invalid MAC address. \n";
constexpr const char *BUILD_FAILED_TEXT = "Failed to construct incoming msg\n";
// A part beyond one of the bounds of the partial messages; "%s" names the source, then the bound.
constexpr const char *PART_DROPPED_TEXT = "Message part from %s dropped: %s (%lu dropped in all).\n";
constexpr const char *BOUND_MESSAGES_TEXT = "too many partial messages";
constexpr const char *BOUND_PER_SOURCE_TEXT = "too many partial messages from this address";
constexpr const char *BOUND_PARTS_TEXT = "too many parts in one message";
constexpr const char *BOUND_BYTES_TEXT = "message too large";
constexpr const char *BOUND_REFUSED_TEXT = "a part of its message was dropped";
// At most one such warning in this many seconds.
constexpr time_t PART_DROPPED_WARN_INTERVAL = 5;

// The extension of the routing context that sends the module's parts to the phone.
constexpr const char *OUTGOING_EXTEN = "moravi_phone_module";
constexpr int INCOMING_BUCKETS = 257;
// The record's text fields (a few headers) start in a pool of this size, which grows when a
// message needs more; the body starts at the size of the first part's body.
constexpr int STRING_POOL_SIZE = 256;
// A decrypted secret header holds at most this many bytes and a terminator.
constexpr int SECRET_BUFFER_SIZE = 1024;
constexpr time_t SWEEP_INTERVAL = 5;  // seconds between sweeps (more than)

// The partial messages, keyed by session id and message ID. Only the service thread touches the
// records; the container's own lock guards its links.
cvo_container *incoming_msgs = nullptr;
time_t last_sweep = 0;
// Parts dropped at a bound, from every source under one key.
phone_drop_warning part_drops(PART_DROPPED_WARN_INTERVAL);
constexpr const char *PART_DROPS_KEY = "";

// The messages a part of which was refused at a bound, by session id and ID, so that their later
// parts are refused too rather than open a record that could never complete and would hold a
// place until it expired. A key is forgotten PHONE_PARTIAL_MAX_AGE seconds after its latest
// refused part, or when a part numbered 0 begins its message anew; at most
// PHONE_PARTIAL_MAX_REFUSED are kept, the longest quiet forgotten first. Service thread only.
class refused_messages {
 public:
  // Keeps the key, as refused at `now`.
  void remember(const std::string &key, time_t now) {
    try {
      auto at = by_key_.find(key);
      if (at != by_key_.end()) {
        at->second->last = now;
        order_.splice(order_.end(), order_, at->second);
        return;
      }
      if (by_key_.size() >= static_cast<size_t>(PHONE_PARTIAL_MAX_REFUSED)) forget(order_.begin());
      order_.push_back({key, now});
      by_key_.emplace(key, std::prev(order_.end()));
    } catch (const std::bad_alloc &) {
      // Not kept: a later part may then open a record, which the bounds still hold in.
    }
  }
  // Whether a part of that key is refused. A part numbered 0 is not: it forgets the key.
  bool refuses(const std::string &key, bool begins_anew) {
    auto at = by_key_.find(key);
    if (at == by_key_.end()) return false;
    if (!begins_anew) return true;
    forget(at->second);
    return false;
  }
  void forget_quiet_since(time_t now) {
    while (!order_.empty() && now - order_.front().last > PHONE_PARTIAL_MAX_AGE) forget(order_.begin());
  }
  void clear() {
    by_key_.clear();
    order_.clear();
  }
  bool empty() const { return by_key_.empty(); }

 private:
  struct entry {
    std::string key;
    time_t last;
  };
  using position = std::list<entry>::iterator;
  void forget(position at) {
    by_key_.erase(at->key);
    order_.erase(at);
  }
  std::list<entry> order_;  // by latest refused part, oldest first
  std::unordered_map<std::string, position> by_key_;
};
refused_messages refused;

const char *var(const cvn_msg *m, const char *name) { return cvn_msg_get_var(m, name); }
bool present(const char *s) { return s && *s; }
bool same_text(const char *a, const char *b) { return a && b && !strcasecmp(a, b); }

void log_alloc_failure(const char *func, int line) { cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, func, line, __FILE__); }

// ---- the container ----

int incoming_hash_cb(const void *obj, int) {
  const auto *m = static_cast<const phone_msg_incoming *>(obj);
  uint32_t h = phone_msg_key_hash(m->session_id) * 33u + phone_msg_key_hash(m->id);
  return static_cast<int>(h);
}

int incoming_cmp_cb(void *obj, void *arg, int) {
  const auto *a = static_cast<const phone_msg_incoming *>(obj);
  const auto *b = static_cast<const phone_msg_incoming *>(arg);
  return (!strcasecmp(a->id, b->id) && !strcasecmp(a->session_id, b->session_id)) ? (CMP_MATCH | CMP_STOP) : 0;
}

void incoming_destroy(void *obj) {
  auto *m = static_cast<phone_msg_incoming *>(obj);
  if (m->body) {
    OPENSSL_cleanse(cvn_str_buffer(m->body), cvn_str_strlen(m->body));
    cvn_str_free(m->body);
  }
  // The decrypted secrets live in the field pool: wiped before the pool goes.
  for (const char *secret : {m->password, m->config_password, m->config_token})
    if (secret) OPENSSL_cleanse(const_cast<char *>(secret), strlen(secret));
  cvn_string_field_free_memory(m);
  while (phone_msg_part *p = m->parts_head) {
    m->parts_head = p->next;
    cvn_msg_destroy(p->msg);
    if (p != &m->whole_part) free(p);
  }
  delete m->parts_index;
}

void copy_key(char *dst, const char *src) { phone_copy_text(dst, src ? src : "", PHONE_ID_LEN + 1); }

// The partial message of that session and ID, as a new reference, or nullptr.
phone_msg_incoming *incoming_find(const char *session_id, const char *id) {
  if (!incoming_msgs) return nullptr;
  phone_msg_incoming key{};
  copy_key(key.id, id);
  copy_key(key.session_id, session_id);
  return static_cast<phone_msg_incoming *>(cvo_find(incoming_msgs, &key, OBJ_POINTER));
}

int sweep_expired_cb(void *obj, void *arg, int) {
  const auto *m = static_cast<const phone_msg_incoming *>(obj);
  time_t now = *static_cast<const time_t *>(arg);
  return now - m->last_activity > PHONE_PARTIAL_MAX_AGE ? CMP_MATCH : 0;
}

void sweep_if_due() {
  time_t now = cvn_time_now();
  if (now - last_sweep <= SWEEP_INTERVAL) return;
  last_sweep = now;
  phone_msg_session_sweep(now);
  if (incoming_msgs) cvo_callback(incoming_msgs, OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE, sweep_expired_cb, &now);
  refused.forget_quiet_since(now);
}

// The headers of a part that the checks and the gathering read, looked up once. The pointers
// stay valid while the part is not changed, and nothing here changes it.
struct part_headers {
  const char *request_type;
  const char *response_type;
  const char *session;
  const char *mac;
  const char *salt;
  const char *id;
  const char *sequence;
  const char *finished;

  explicit part_headers(const cvn_msg *part)
      : request_type(var(part, PHONE_HDR_REQUEST_TYPE)),
        response_type(var(part, PHONE_HDR_RESPONSE_TYPE)),
        session(var(part, PHONE_HDR_SESSION)),
        mac(var(part, PHONE_HDR_MAC)),
        salt(var(part, PHONE_HDR_SALT)),
        id(var(part, PHONE_HDR_ID)),
        sequence(var(part, PHONE_HDR_SEQUENCE)),
        finished(var(part, PHONE_HDR_FINISHED)) {}
};

// ---- checks ----

// Whether the part may go on: a usable Contact, and a live session unless it is a handshake.
// The session found is handed back in `session` (none for a handshake).
bool validate_session(const cvn_msg *part, const part_headers &h, phone_session_ref &session) {
  const char *session_id = h.session;
  const char *request_type = h.request_type;
  const char *mac = h.mac;
  const char *contact = var(part, PHONE_HDR_CONTACT);

  std::string contact_copy(contact ? contact : "");
  const char *uri = contact ? get_bracketed_uri(contact_copy.data()) : nullptr;
  if (!present(uri)) {
    cvn_log(LOG_WARNING, "%s", NO_CONTACT_TEXT);
    return false;
  }
  if (same_text(request_type, PHONE_REQ_HANDSHAKE)) return true;
  if (!present(session_id)) {
    cvn_log(LOG_WARNING, "%s", NO_SESSION_ID_TEXT);
    return false;
  }
  session.reset(session_find(session_id, mac, nullptr));
  if (!session) {
    cvn_log(LOG_WARNING, "%s", NO_SESSION_TEXT);
    return false;
  }
  phone_session_touch(session.get(), cvn_time_now());
  return true;
}

// A MAC address is written into stored records whose fields are separated by ";" and "=", so a
// value holding those, or control characters, is refused.
bool mac_acceptable(const char *mac) {
  if (!mac) return true;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(mac); *p; p++) {
    if (*p == ';' || *p == '=' || *p < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

// Checked before anything compares or keeps the MAC address; a refused part gets no answer.
bool validate_mac(const part_headers &h) {
  if (mac_acceptable(h.mac)) return true;
  cvn_log(LOG_WARNING, "%s", BAD_MAC_TEXT);
  return false;
}

// Whether the part keeps to the protocol's rules.
bool validate_message(const cvn_msg *part, const part_headers &h) {
  const char *request_type = h.request_type;
  const char *response_type = h.response_type;
  const bool encrypted = present(h.salt);
  const bool has_body = present(cvn_msg_get_body(part));

  if (!present(request_type) && !present(response_type)) {
    cvn_log(LOG_WARNING, "%s", NO_TYPE_TEXT);
    return false;
  }
  if (!encrypted && has_body && same_text(request_type, PHONE_REQ_CORVANE)) {
    cvn_log(LOG_WARNING, "%s", PLAIN_CORVANE_TEXT);
    return false;
  }
  if (!encrypted && has_body && same_text(response_type, PHONE_RESP_USERLIST)) {
    cvn_log(LOG_WARNING, "%s", PLAIN_USERLIST_TEXT);
    return false;
  }
  return true;
}

// ---- gathering ----

// The part number: decimal, leading blanks and a sign allowed, text without digits 0, values
// beyond 32 bits clamped.
int32_t parse_sequence(const char *text) {
  if (!text) return 0;
  errno = 0;
  long v = strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Whether the part is marked final, or has no number (a message of one part).
bool part_is_final(const part_headers &h) { return present(h.finished) || !present(h.sequence); }

// A new record for the part's session and ID from that source, its body sized for `body_len`
// bytes; nullptr when an allocation failed. A record that will gather parts is linked among the
// partial messages; one for a part that is a whole message on its own is not.
phone_msg_incoming *incoming_alloc(const char *session_id, const char *id, const std::string &source, size_t body_len,
                                   bool whole) {
  auto *m = static_cast<phone_msg_incoming *>(cvo_alloc(sizeof(phone_msg_incoming), incoming_destroy));
  if (!m) return nullptr;
  phone_ref<phone_msg_incoming> holder(m);
  m->body = cvn_str_create(body_len + 1);
  if (!m->body) return nullptr;
  if (cvn_string_field_init(m, STRING_POOL_SIZE) != 0) return nullptr;
  copy_key(m->id, id);
  copy_key(m->session_id, session_id);
  phone_copy_text(m->source, source.c_str(), sizeof m->source);
  if (whole) return holder.release();
  m->parts_index = new (std::nothrow) phone_msg_part_index;
  if (!m->parts_index) return nullptr;
  if (!incoming_msgs || !cvo_link(incoming_msgs, m)) return nullptr;
  return holder.release();
}

// Takes the part of a whole message: its only part, number 0 or none.
void incoming_take_whole(phone_msg_incoming *m, phone_msg_ptr part) {
  phone_msg_part *node = &m->whole_part;
  node->msg = part.release();
  node->seq = 0;
  node->next = nullptr;
  m->parts_head = m->parts_tail = node;
  m->parts_received = 1;
  m->final_sequence = 0;
  m->finished = 1;
}

// Whether the partial message already holds a part of that number.
bool incoming_has_part(const phone_msg_incoming *m, int32_t seq) {
  return m->parts_index && m->parts_index->by_seq.count(seq) != 0;
}

// Adds the part in number order. A number already present is ignored (the part is destroyed).
// False when no node could be made: the record is then discarded with the part.
bool incoming_add_msg(phone_msg_incoming *m, phone_msg_ptr part, const part_headers &h) {
  if (!m->parts_index) {
    incoming_take_whole(m, std::move(part));
    return true;
  }
  const int32_t seq = parse_sequence(h.sequence);
  const bool final = part_is_final(h);

  auto &by_seq = m->parts_index->by_seq;
  auto at = by_seq.lower_bound(seq);
  if (at != by_seq.end() && at->first == seq) return true;

  auto *node = static_cast<phone_msg_part *>(calloc(1, sizeof(phone_msg_part)));
  if (!node) {
    log_alloc_failure(__func__, __LINE__);
    return false;
  }
  try {
    at = by_seq.emplace_hint(at, seq, node);
  } catch (const std::bad_alloc &) {
    free(node);
    log_alloc_failure(__func__, __LINE__);
    return false;
  }
  phone_msg_part **link = at == by_seq.begin() ? &m->parts_head : &std::prev(at)->second->next;
  node->msg = part.release();
  node->seq = seq;
  node->next = *link;
  *link = node;
  if (!node->next) m->parts_tail = node;
  m->parts_received++;
  if (final) {
    m->final_sequence = seq;
    m->finished = 1;
  }
  return true;
}

// Complete when a final part has come and the parts are exactly the numbers 0 to the final one.
bool incoming_complete(const phone_msg_incoming *m) {
  if (!m->finished || m->parts_received == 0 || m->final_sequence < 0) return false;
  return m->parts_head->seq == 0 && m->parts_tail->seq == m->final_sequence &&
         static_cast<int64_t>(m->parts_received) == static_cast<int64_t>(m->final_sequence) + 1;
}

// Decrypts the body and the three secret headers under the common password of the message's
// session (the session its last part was admitted in).
void decrypt_message(phone_msg_incoming *m, const char *salt, phone_session *session) {
  if (!session) return;
  phone_object_lock lock(session);

  size_t body_len = cvn_str_strlen(m->body);
  if (body_len > 0 && body_len < INT_MAX) {
    phone_secret_buffer plain(body_len + 1);
    phone_crypto_decrypt_b64(salt, cvn_str_buffer(m->body), plain.chars(), static_cast<int>(plain.size()),
                             &session->crypto);
    OPENSSL_cleanse(cvn_str_buffer(m->body), body_len);
    cvn_str_reset(m->body);
    cvn_str_append_bytes(&m->body, plain.chars(), strlen(plain.chars()));
  }

  struct secret_header {
    const char *name;
    const char **field;
  } secrets[] = {{PHONE_HDR_PASSWORD, &m->password},
                 {PHONE_HDR_CONFIG_PASSWORD, &m->config_password},
                 {PHONE_HDR_CONFIG_TOKEN, &m->config_token}};
  for (const secret_header &h : secrets) {
    const char *value = var(m->first_msg, h.name);
    if (!present(value)) continue;
    phone_secret_buffer plain(SECRET_BUFFER_SIZE);
    if (phone_crypto_decrypt_b64(salt, value, plain.chars(), static_cast<int>(plain.size()), &session->crypto) == 1)
      __cvn_string_field_set(&m->__field_pool, h.field, plain.chars());
  }
}

// Host and port of the To header. A URI without a user part leaves the scheme's ":" in front of
// the host, which is dropped before splitting.
void take_to_header(phone_msg_incoming *m) {
  const char *to = var(m->first_msg, PHONE_HDR_TO);
  if (!to) return;
  std::string copy(to);
  char *hostport = nullptr;
  if (parse_name_addr_full(copy.data(), PHONE_SIP_SCHEMES, nullptr, nullptr, nullptr, &hostport, nullptr, nullptr,
                           nullptr) != 0 ||
      !hostport)
    return;
  if (*hostport == ':') hostport++;
  char *host = nullptr;
  char *port = nullptr;
  if (!cvn_sockaddr_split_hostport(hostport, &host, &port, 0)) return;
  cvn_string_field_set(m, to_host, host);
  cvn_string_field_set(m, to_port, port);
}

// The model word behind "Moravi " in User-Agent.
void take_phone_model(phone_msg_incoming *m) {
  const char *agent = var(m->first_msg, PHONE_HDR_USER_AGENT);
  const size_t prefix_len = strlen(PHONE_USER_AGENT_PREFIX);
  if (!agent || strncasecmp(agent, PHONE_USER_AGENT_PREFIX, prefix_len) != 0) return;
  std::string model(agent + prefix_len);
  model.resize(model.find(' ') == std::string::npos ? model.size() : model.find(' '));
  if (!model.empty()) cvn_string_field_set(m, phone_model, model.c_str());
}

// Unlinks the complete record and fills it from its parts. `last` holds the headers of the part
// that completed it, which are the first part's own when the message came whole.
void incoming_finalize(phone_msg_incoming *m, phone_session *session, const part_headers &last) {
  if (m->parts_index) cvo_unlink(incoming_msgs, m);
  m->first_msg = m->parts_head->msg;
  for (const phone_msg_part *p = m->parts_head; p; p = p->next) {
    const char *text = cvn_msg_get_body(p->msg);
    if (present(text)) cvn_str_append_bytes(&m->body, text, strlen(text));
  }
  const bool whole = !m->parts_index;
  const char *salt = whole ? last.salt : var(m->first_msg, PHONE_HDR_SALT);
  if (present(salt)) decrypt_message(m, salt, session);

  struct plain_header {
    const char *name;
    const char **field;
    const char *known;  // the value already read from the first part, or nullptr
  } plain[] = {{PHONE_HDR_RESPONSE_URI, &m->response_uri, nullptr},
               {PHONE_HDR_REQUEST_TYPE, &m->request_type, whole ? last.request_type : nullptr},
               {PHONE_HDR_RESPONSE_TYPE, &m->response_type, whole ? last.response_type : nullptr},
               {PHONE_HDR_USERNAME, &m->username, nullptr},
               {PHONE_HDR_MAC, &m->mac, whole ? last.mac : nullptr}};
  for (const plain_header &h : plain) {
    const char *value = h.known ? h.known : var(m->first_msg, h.name);
    if (value) __cvn_string_field_set(&m->__field_pool, h.field, value);
  }
  take_phone_model(m);
  take_to_header(m);
}

// The host address a part came from: its response URI (which the routing context sets from the
// datagram's source) without scheme and port; "" when it has none.
std::string part_source(const cvn_msg *part) {
  const char *uri = var(part, PHONE_HDR_RESPONSE_URI);
  std::string s = uri ? uri : "";
  for (const char *scheme : {"sip:", "sips:"}) {
    if (!strncasecmp(s.c_str(), scheme, strlen(scheme))) {
      s.erase(0, strlen(scheme));
      break;
    }
  }
  if (!s.empty() && s[0] == '[') return s.substr(0, s.find(']') == std::string::npos ? s.size() : s.find(']') + 1);
  const size_t colon = s.find(':');
  if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) s.resize(colon);
  return s;
}

// What a part costs its message: body, headers and a fixed amount for the part itself.
int64_t part_bytes(const cvn_msg *part) {
  const char *body = cvn_msg_get_body(part);
  int64_t n = PHONE_PARTIAL_PART_COST + static_cast<int64_t>(body ? strlen(body) : 0);
  cvn_msg_var_iterator *it = cvn_msg_var_iterator_init(part);
  const char *name = nullptr;
  const char *value = nullptr;
  while (it && cvn_msg_var_iterator_next(it, &name, &value, nullptr))
    n += static_cast<int64_t>(strlen(name) + strlen(value));
  cvn_msg_var_iterator_destroy(it);
  return n;
}

int count_source_cb(void *obj, void *arg, int) {
  const auto *m = static_cast<const phone_msg_incoming *>(obj);
  auto *c = static_cast<std::pair<const std::string *, int> *>(arg);
  if (!strcasecmp(m->source, c->first->c_str())) c->second++;
  return 0;
}

int partial_from(const std::string &source) {
  std::pair<const std::string *, int> c{&source, 0};
  cvo_callback(incoming_msgs, OBJ_NODATA | OBJ_MULTIPLE, count_source_cb, &c);
  return c.second;
}

// The bound a new record from that source would break, or nullptr.
const char *new_record_bound(const std::string &source) {
  if (cvo_container_count(incoming_msgs) >= PHONE_PARTIAL_MAX_MESSAGES) return BOUND_MESSAGES_TEXT;
  if (partial_from(source) >= PHONE_PARTIAL_MAX_PER_SOURCE) return BOUND_PER_SOURCE_TEXT;
  return nullptr;
}

// The bound the record would break with `bytes` more in one more part, or nullptr.
const char *record_bound(const phone_msg_incoming *m, int64_t bytes) {
  if (m->parts_received >= PHONE_PARTIAL_MAX_PARTS) return BOUND_PARTS_TEXT;
  if (m->bytes + bytes > PHONE_PARTIAL_MAX_BYTES) return BOUND_BYTES_TEXT;
  return nullptr;
}

// Counts a part dropped at a bound; warns at most once per interval.
void part_dropped(const std::string &source, const char *bound) {
  const unsigned long dropped = part_drops.note(PART_DROPS_KEY, cvn_time_now());
  if (!dropped) return;
  cvn_log(LOG_WARNING, PART_DROPPED_TEXT, source.empty() ? "an unknown address" : source.c_str(), bound, dropped);
}

// The key of a message among the refused ones: session id and ID as their records compare them
// (each cut to PHONE_ID_LEN characters, without regard to case).
std::string message_key(const std::string &session_id, const std::string &id) {
  std::string key;
  for (const std::string *part : {&session_id, &id}) {
    for (size_t i = 0; i < part->size() && i < PHONE_ID_LEN; i++)
      key.push_back(static_cast<char>(tolower(static_cast<unsigned char>((*part)[i]))));
    key.push_back('\0');
  }
  return key;
}

// Adds the part to its message. Returns the message, with the caller's reference, when this part
// completed it; nullptr otherwise (the part now belongs to the record or was destroyed).
phone_msg_incoming *incoming_build_msg(phone_msg_ptr part, const part_headers &h, phone_session *session) {
  const std::string id = h.id ? h.id : "";
  // A handshake part is admitted without a session, so its session header proves nothing: it
  // never joins a message of a session.
  const bool handshake = same_text(h.request_type, PHONE_REQ_HANDSHAKE);
  const char *session_hdr = handshake ? nullptr : h.session;
  const std::string session_id = session_hdr ? session_hdr : "";
  const std::string source = part_source(part.get());
  const int64_t bytes = part_bytes(part.get());
  const int32_t seq = parse_sequence(h.sequence);

  phone_ref<phone_msg_incoming> rec;
  if (!id.empty() && phone_msg_incoming_pending() > 0) rec.reset(incoming_find(session_id.c_str(), id.c_str()));
  // A repeat of a number the message holds adds nothing (and keeps nothing alive).
  if (rec && incoming_has_part(rec.get(), seq)) return nullptr;
  if (!rec && !id.empty() && !refused.empty()) {
    const std::string key = message_key(session_id, id);
    if (refused.refuses(key, seq == 0)) {
      refused.remember(key, cvn_time_now());
      part_dropped(source, BOUND_REFUSED_TEXT);
      return nullptr;
    }
  }
  // A part that is a whole message on its own is never held, so it needs no room: phones in
  // session keep being served while outsiders fill the bounds.
  const bool whole = !rec && part_is_final(h) && seq == 0;
  const char *bound = nullptr;
  if (rec)
    bound = record_bound(rec.get(), bytes);
  else if (!whole)
    bound = bytes > PHONE_PARTIAL_MAX_BYTES ? BOUND_BYTES_TEXT : new_record_bound(source);
  if (bound) {
    part_dropped(source, bound);
    // The message can never complete now: its record goes, and its later parts are refused.
    if (rec) cvo_unlink(incoming_msgs, rec.get());
    if (!id.empty()) refused.remember(message_key(session_id, id), cvn_time_now());
    return nullptr;
  }
  if (!rec) {
    const char *body = cvn_msg_get_body(part.get());
    rec.reset(incoming_alloc(session_id.c_str(), id.c_str(), source, body ? strlen(body) : 0, whole));
  }
  if (!rec) return nullptr;
  rec->last_activity = cvn_time_now();
  if (!incoming_add_msg(rec.get(), std::move(part), h)) {
    if (rec->parts_index) cvo_unlink(incoming_msgs, rec.get());
    cvn_log(LOG_WARNING, "%s", BUILD_FAILED_TEXT);
    return nullptr;
  }
  rec->bytes += bytes;
  if (!incoming_complete(rec.get())) return nullptr;
  incoming_finalize(rec.get(), session, h);
  return rec.release();
}

}  // namespace

int phone_msg_incoming_create(void) {
  if (incoming_msgs) return 0;
  incoming_msgs = cvo_container_alloc(INCOMING_BUCKETS, incoming_hash_cb, incoming_cmp_cb);
  last_sweep = 0;
  part_drops.reset();
  refused.clear();
  return incoming_msgs ? 0 : -1;
}

void phone_msg_incoming_release(void) {
  if (!incoming_msgs) return;
  cvo_callback(incoming_msgs, OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE, nullptr, nullptr);
  cvo_ref(incoming_msgs, -1);
  incoming_msgs = nullptr;
  refused.clear();
}

int phone_msg_incoming_pending(void) { return incoming_msgs ? cvo_container_count(incoming_msgs) : 0; }

namespace {
int sum_bytes_cb(void *obj, void *arg, int) {
  *static_cast<int64_t *>(arg) += static_cast<const phone_msg_incoming *>(obj)->bytes;
  return 0;
}
}  // namespace

int64_t phone_msg_incoming_pending_bytes(void) {
  int64_t total = 0;
  if (incoming_msgs) cvo_callback(incoming_msgs, OBJ_NODATA | OBJ_MULTIPLE, sum_bytes_cb, &total);
  return total;
}

void phone_msg_send_timeout(const cvn_msg *part) {
  const char *uri = var(part, PHONE_HDR_RESPONSE_URI);
  const phone_request_type *t = phone_request_type_find(var(part, PHONE_HDR_REQUEST_TYPE));
  if (!present(uri) || !t || !t->timeout_answered) return;

  phone_msg_ptr answer(cvn_msg_alloc());
  if (!answer) return;
  cvn_msg_set_context(answer.get(), "%s", phone_settings_message_context().c_str());
  cvn_msg_set_exten(answer.get(), "%s", OUTGOING_EXTEN);
  cvn_msg_set_var(answer.get(), PHONE_HDR_RESPONSE_URI, uri);
  cvn_msg_set_var(answer.get(), PHONE_HDR_RESPONSE_TYPE, t->response);
  cvn_msg_set_var(answer.get(), PHONE_HDR_SESSION, var(part, PHONE_HDR_SESSION));
  cvn_msg_set_var(answer.get(), PHONE_HDR_ID, var(part, PHONE_HDR_ID));
  cvn_msg_set_var(answer.get(), PHONE_HDR_ERROR_ID, std::to_string(PHONE_STATUS_SESSION_TIMEOUT).c_str());
  cvn_msg_set_body(answer.get(), "%s", phone_status_text_of(PHONE_STATUS_SESSION_TIMEOUT));
  phone_network_handler2_write_msg(answer.release());
}

phone_msg_incoming *phone_msg_incoming_read(int timeout_ms) {
  if (!incoming_msgs && phone_msg_incoming_create() != 0) return nullptr;
  for (;;) {
    sweep_if_due();
    phone_msg_ptr part(phone_network_handler2_read_msg(timeout_ms));
    if (!part) return nullptr;
    const part_headers headers(part.get());
    if (!validate_mac(headers)) continue;
    phone_session_ref session;
    if (!validate_session(part.get(), headers, session)) {
      phone_msg_send_timeout(part.get());
      continue;
    }
    if (!validate_message(part.get(), headers)) continue;

    phone_ref<phone_msg_incoming> rec(incoming_build_msg(std::move(part), headers, session.get()));
    if (!rec) continue;
    if (same_text(rec->request_type, PHONE_REQ_HANDSHAKE)) {
      handle_handshake_request(rec.get());
      return nullptr;
    }
    if (!rec->session_id[0]) return nullptr;
    return rec.release();
  }
}

int phone_msg_incoming_unref(phone_msg_incoming *msg) {
  if (msg) cvo_ref(msg, -1);
  return 0;
}

const char *phone_msg_incoming_header(const phone_msg_incoming *msg, const char *name) {
  return (msg && msg->first_msg) ? var(msg->first_msg, name) : nullptr;
}
