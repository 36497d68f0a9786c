/*
 * Plays the phone's side of a SIP-over-UDP exchange from one loopback socket. Outgoing requests
 * are encrypted and split into parts, and each part is sent as a MESSAGE that is repeated until a
 * final response arrives. There is no background thread: datagrams are read only while a call
 * pumps the socket, and handle_datagram then fills the shared lists of sent requests, received
 * messages and the inbox that waiting calls look into. An encrypted request needs a session first,
 * set by a handshake or restored from a wrapped password. Replies are matched to requests by
 * message id, separately from the SIP responses.
 */
#include "phone_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "phone_cipher.h"

namespace phone_support {

namespace {

// Message ids are compared on their first 127 characters; whatever follows does not tell two ids
// apart.
constexpr size_t kIdSignificant = 127;
constexpr std::chrono::milliseconds kFirstRetransmit = 500ms;
constexpr std::chrono::milliseconds kMaxRetransmit = 4000ms;
constexpr size_t kCommonPasswordLen = 40;

// Brings an id into the form used for comparison, cut and lower-cased, so "MSG-AB" and "msg-ab"
// match.
std::string id_key(std::string_view id) {
  std::string out(id.substr(0, kIdSignificant));
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns two lower-case digits per byte. Random bytes come eight at a time and the surplus is
// cut: 10 bytes take two draws, 16 bytes, and give 20 digits.
std::string random_hex(size_t bytes) {
  std::string raw;
  while (raw.size() < bytes) {
    msg_salt s = random_salt();
    raw.append(reinterpret_cast<const char *>(s.data()), s.size());
  }
  raw.resize(bytes);
  std::string hex = hex_encode(raw);
  for (char &c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Skips the 7 characters of "branch=" and stops at the next separator, so ";branch=z9hG4bK1;rport"
// gives "z9hG4bK1". Empty when there is no branch.
std::string top_via_branch(const sip_message &m) {
  std::string via = m.header_or_empty("Via");
  size_t b = via.find("branch=");
  if (b == std::string::npos) return {};
  size_t end = via.find_first_of(";, ", b);
  return via.substr(b + 7, end == std::string::npos ? std::string::npos : end - b - 7);
}

const char *reason_for(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    default:
      return "Status";
  }
}

}  // namespace

phone_client::phone_client(std::string server_host, uint16_t server_port, phone_identity identity, uint16_t bind_port)
    : server_host_(std::move(server_host)), server_port_(server_port), identity_(std::move(identity)) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(server_host_.c_str(), nullptr, &hints, &res) != 0 || !res) {
    throw std::runtime_error("phone_client: cannot resolve the server address");
  }
  // The AF_INET hint guarantees an IPv4 address, so the copy into a sockaddr_in fits. The first
  // result is used, and the port is set separately because the lookup was made without a service.
  std::memcpy(&server_, res->ai_addr, sizeof server_);
  freeaddrinfo(res);
  server_.sin_port = htons(server_port_);

  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("phone_client: socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(bind_port);
  socklen_t len = sizeof local;
  // With bind port 0 the system picks the port, so the real one is read back; the Via and Contact
  // headers need it for answers to find this socket.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    close(fd_);
    throw std::runtime_error("phone_client: cannot bind a UDP socket on 127.0.0.1");
  }
  local_port_ = ntohs(local.sin_port);
  from_tag_ = random_hex(6);
}

phone_client::~phone_client() {
  if (fd_ >= 0) close(fd_);
}

std::string phone_client::contact_uri() const {
  std::string user = identity_.mac.empty() ? "phone" : identity_.mac;
  return "sip:" + user + "@127.0.0.1:" + std::to_string(local_port_);
}

std::string phone_client::server_uri() const {
  return "sip:proxy@" + server_host_ + ":" + std::to_string(server_port_);
}

// Leaves wrapped_password_ alone; callers that hold the wrapped form store it themselves.
void phone_client::set_session(std::string id, std::string common_password) {
  session_id_ = std::move(id);
  common_password_ = std::move(common_password);
}

// Unwraps before changing anything, so a failure leaves the current session as it was.
bool phone_client::set_session_wrapped(std::string id, std::string_view wrapped_b64) {
  auto pw = rsa_unwrap_b64(identity_.key_pem, wrapped_b64);
  if (!pw) return false;
  wrapped_password_ = std::string(wrapped_b64);
  set_session(std::move(id), std::move(*pw));
  return true;
}

void phone_client::clear_session() {
  session_id_.clear();
  common_password_.clear();
  wrapped_password_.clear();
}

// The counter keeps ids distinct within this client whatever the random part is. The first one
// looks like "msg-", 12 hex digits and "-1".
std::string phone_client::fresh_token(std::string_view prefix) {
  return std::string(prefix) + random_hex(6) + "-" + std::to_string(++counter_);
}

// Sends the certificate and takes the session id and the RSA-wrapped common password from the
// reply. The client's session changes only after every check has passed, so a failed handshake
// keeps the earlier one; `out.reply` is still filled when the server did answer.
handshake_result phone_client::handshake(std::chrono::milliseconds timeout, header_list extra) {
  handshake_result out;
  phone_request req;
  req.type = "Handshake";
  req.body = identity_.cert_pem;
  // No common password exists yet, so the request goes out in the clear and without a session
  // header.
  req.encrypt = false;
  req.with_session = false;
  req.headers = std::move(extra);
  std::string id = send(req);
  out.reply = wait_reply(id, timeout);
  if (!out.reply) {
    out.error = "no HandshakeResponse within the timeout";
    return out;
  }
  if (out.reply->error_id() != 0) {
    out.error = "HandshakeResponse carries Error-ID " + out.reply->header(hdr::error_id);
    return out;
  }
  std::string session = out.reply->session();
  std::string wrapped = out.reply->header(hdr::password);
  if (session.empty() || wrapped.empty()) {
    out.error = "HandshakeResponse without session id or password";
    return out;
  }
  auto pw = rsa_unwrap_b64(identity_.key_pem, wrapped);
  if (!pw) {
    out.error = "the password header does not unwrap with the phone's key";
    return out;
  }
  if (pw->size() != kCommonPasswordLen) {
    out.error = "the common password is " + std::to_string(pw->size()) + " bytes, not 40";
    return out;
  }
  wrapped_password_ = wrapped;
  set_session(std::move(session), std::move(*pw));
  out.ok = true;
  return out;
}

// An override wins over its flag and is sent as given, even when the client has no session.
// Otherwise an empty value leaves its header out.
header_list phone_client::request_headers(const phone_request &req, const std::string &id,
                                          const std::string &salt) const {
  header_list h;
  if (req.contact_override) {
    h.emplace_back("Contact", *req.contact_override);
  } else if (req.with_contact) {
    h.emplace_back("Contact", "<" + contact_uri() + ">");
  }
  if (req.with_user_agent && !identity_.user_agent.empty()) h.emplace_back("User-Agent", identity_.user_agent);
  if (!req.type.empty()) h.emplace_back(std::string(hdr::request_type), req.type);
  if (!id.empty()) h.emplace_back(std::string(hdr::id), id);
  if (req.session_override) {
    h.emplace_back(std::string(hdr::session), *req.session_override);
  } else if (req.with_session && !session_id_.empty()) {
    h.emplace_back(std::string(hdr::session), session_id_);
  }
  if (req.with_mac && !identity_.mac.empty()) h.emplace_back(std::string(hdr::mac), identity_.mac);
  if (!salt.empty()) h.emplace_back(std::string(hdr::salt), salt);
  return h;
}

std::string phone_client::send(const phone_request &req) {
  if (req.encrypt && !has_session()) throw std::runtime_error("phone_client: an encrypted request needs a session");
  // no_id comes first and yields an empty id, which leaves the header out; next comes the caller's
  // id, and last a generated one.
  std::string id = req.no_id ? std::string() : req.id.empty() ? fresh_token("msg-") : req.id;

  msg_salt salt{};
  std::string wire_salt;
  if (req.encrypt) {
    auto parsed = req.salt_override ? parse_salt(*req.salt_override) : std::nullopt;
    salt = parsed ? *parsed : random_salt();
    // The override text goes on the wire unchanged even when it does not parse. The data is then
    // encrypted under a random salt, so an override of "zz" sends a salt header that does not
    // match the ciphertext.
    wire_salt = req.salt_override ? *req.salt_override : salt_text(salt);
  }
  std::string body_text = req.body;
  // The body is encrypted whole and split afterwards, so the parts must be joined before
  // decrypting. An empty body stays empty instead of becoming a block of pure padding.
  if (req.encrypt && !req.body.empty()) {
    body_text = base64_encode(aes_encrypt(derive_key_iv(common_password_, salt), req.body));
  }
  std::vector<part_piece> pieces = split_into_parts(body_text, req.parts);

  header_list base = request_headers(req, id, wire_salt);
  // Each secret is encrypted separately from the body, but under the same salt, so one salt header
  // serves them all.
  for (const auto &[name, value] : req.secrets) {
    base.emplace_back(name, req.encrypt ? encrypt_one_shot(common_password_, salt, value) : value);
  }
  base.insert(base.end(), req.headers.begin(), req.headers.end());

  // A caller's order may reverse, repeat or leave out parts: {1, 0} sends the second part first.
  // The default order uses each piece's seq as an index into `pieces`, so pieces have to be
  // numbered from 0 in sequence.
  std::vector<int> order = req.send_order;
  if (order.empty()) {
    for (const auto &p : pieces) order.push_back(p.seq);
  }
  bool numbered = pieces.size() > 1 || req.number_single_part;
  for (int n : order) {
    if (n < 0 || static_cast<size_t>(n) >= pieces.size()) {
      throw std::invalid_argument("phone_client: send_order names a part that does not exist");
    }
    const part_piece &piece = pieces[static_cast<size_t>(n)];
    header_list h = base;
    if (numbered) {
      h.emplace_back(std::string(hdr::sequence), std::to_string(piece.seq));
      if (piece.final) h.emplace_back(std::string(hdr::finished), "1");
    }
    // The next part goes out only after this one has a final response. Any final status counts as
    // an answer, error codes included; 0 means that none came.
    if (send_part(std::move(h), piece.body) == 0) {
      throw std::runtime_error("phone_client: the server did not answer a part");
    }
  }
  return id;
}

std::optional<phone_message> phone_client::request(const phone_request &req, std::chrono::milliseconds timeout) {
  std::string id = send(req);
  // Without an id no reply could be matched, so the call returns as soon as the parts are sent.
  if (id.empty()) return std::nullopt;
  return wait_reply(id, timeout);
}

// Sends one MESSAGE and returns its final status code, or 0 when the time ran out or no wait was
// asked for.
int phone_client::send_part(header_list headers, std::string body, bool wait_answer) {
  sip_message m;
  m.is_request = true;
  m.method = "MESSAGE";
  m.request_uri = server_uri();
  std::string branch = "z9hG4bK" + random_hex(8);
  m.headers.emplace_back("Via",
                         "SIP/2.0/UDP 127.0.0.1:" + std::to_string(local_port_) + ";branch=" + branch + ";rport");
  m.headers.emplace_back("Max-Forwards", "70");
  m.headers.emplace_back("From", "<" + contact_uri() + ">;tag=" + from_tag_);
  m.headers.emplace_back("To", "<" + server_uri() + ">");
  // Call-ID and CSeq together are what handle_datagram uses to pair a response with its request,
  // so each part gets new values.
  m.headers.emplace_back("Call-ID", random_hex(10) + "@127.0.0.1");
  m.headers.emplace_back("CSeq", std::to_string(cseq_++) + " MESSAGE");
  m.headers.insert(m.headers.end(), headers.begin(), headers.end());
  if (!body.empty()) m.headers.emplace_back("Content-Type", "text/plain");
  m.body = std::move(body);
  // Serialised once, so a retransmission repeats the same bytes, branch included, and can be
  // recognised as a repeat.
  std::string data = sip_write(m);
  size_t idx = sent_.size();
  sent_.push_back({m, 0});
  send_to_server(data);
  if (!wait_answer) return 0;

  auto now = clock::now();
  auto deadline = now + sip_timeout_;
  auto interval = kFirstRetransmit;
  auto next = now + interval;
  // handle_datagram sets response_code from within pump_once. Until then the data is repeated with
  // a doubling gap capped at 4 s, so at about 0.5, 1.5, 3.5, 7.5 and 11.5 s, as far as
  // sip_timeout_ allows.
  while (sent_[idx].response_code == 0) {
    now = clock::now();
    if (now >= deadline) return 0;
    if (now >= next) {
      send_to_server(data);
      interval = std::min(interval * 2, kMaxRetransmit);
      next = now + interval;
    }
    pump_once(std::min(deadline, next));
  }
  return sent_[idx].response_code;
}

void phone_client::send_raw(std::string_view datagram) { send_to_server(datagram); }

void phone_client::send_to_server(std::string_view data) {
  // A loopback datagram is either sent whole or the socket is broken; a lost one is
  // retransmitted by send_part.
  (void)sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&server_), sizeof server_);
}

std::optional<phone_message> phone_client::wait_reply(std::string_view id, std::chrono::milliseconds timeout) {
  std::string key = id_key(id);
  return wait_message([&](const phone_message &m) { return !m.id.empty() && id_key(m.id) == key; }, timeout);
}

// Looks in the inbox before checking the clock, so a message that is already queued is returned
// even with a zero timeout. Only the match is removed; other messages stay for later waits.
std::optional<phone_message> phone_client::wait_message(const std::function<bool(const phone_message &)> &pred,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    auto it = std::find_if(inbox_.begin(), inbox_.end(), pred);
    if (it != inbox_.end()) {
      phone_message m = std::move(*it);
      inbox_.erase(it);
      return m;
    }
    if (clock::now() >= deadline) return std::nullopt;
    pump_once(deadline);
  }
}

void phone_client::pump_for(std::chrono::milliseconds duration) {
  auto deadline = clock::now() + duration;
  while (clock::now() < deadline) pump_once(deadline);
}

// Waits for a first datagram until the deadline, then drains whatever else is queued without
// blocking. It may return before the deadline, so callers loop.
bool phone_client::pump_once(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  // The cast drops fractions, so 1 ms is added to avoid waking early: 2.7 ms left becomes a wait
  // of 3. The cap keeps the value within an int.
  int wait_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 60000));
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, wait_ms);
  if (r <= 0) return false;
  bool any = false;
  // Larger than any UDP payload, so no datagram is cut short.
  std::string buf(65536, '\0');
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) break;
    handle_datagram(std::string_view(buf.data(), static_cast<size_t>(n)), from);
    any = true;
  }
  return any;
}

void phone_client::handle_datagram(std::string_view data, const sockaddr_in &from) {
  auto parsed = sip_parse(data);
  if (!parsed) {
    unparsed_.emplace_back(data);
    return;
  }
  // Recorded before any filtering, so provisional responses and retransmitted requests are kept
  // too. `m` refers to the stored entry, so nothing may be added to received_ while it is in use.
  received_.push_back(*parsed);
  const sip_message &m = received_.back();
  if (!m.is_request) {
    // A provisional response does not finish a request; send_part goes on waiting and
    // retransmitting.
    if (m.status_code < 200) return;
    std::string call_id = m.header_or_empty("Call-ID");
    std::string cseq = m.header_or_empty("CSeq");
    for (auto &s : sent_) {
      // Only a request still without a response is updated, so the first final response stands and
      // repeats change nothing.
      if (s.response_code == 0 && s.request.header_or_empty("Call-ID") == call_id &&
          s.request.header_or_empty("CSeq") == cseq) {
        s.response_code = m.status_code;
      }
    }
    return;
  }

  sip_message resp = sip_make_response(m, answer_code_, reason_for(answer_code_), from_tag_);
  std::string out = sip_write(resp);
  (void)sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);

  // A retransmission is answered again but counted once.
  std::string key = m.header_or_empty("Call-ID") + "\n" + m.header_or_empty("CSeq") + "\n" + top_via_branch(m);
  // Stops a repeated request here, or its part would reach the assembler twice.
  if (!seen_requests_.insert(key).second) return;
  // Other methods, such as INFO, have been answered and recorded by now but do not become phone
  // messages.
  if (!iequals(m.method, "MESSAGE")) return;
  // Yields a message only once its parts are complete; until then there is nothing to deliver.
  auto done = assembler_.add(m);
  if (!done) return;
  // Without a common password the message is still delivered, just not decrypted.
  if (done->encrypted && !common_password_.empty()) decrypt_message(*done, common_password_);
  // messages_ keeps the full history while wait_message removes from inbox_, so the copy has to be
  // made before the move.
  messages_.push_back(*done);
  inbox_.push_back(std::move(*done));
}

// Decrypts one header with the salt carried by the same message. None when the message is not
// encrypted, no password is held, the header is empty, or the salt or ciphertext is malformed.
std::optional<std::string> phone_client::secret_header(const phone_message &msg, std::string_view name) const {
  if (!msg.encrypted || common_password_.empty()) return std::nullopt;
  std::string value = msg.header(name);
  auto salt = parse_salt(msg.header(hdr::salt));
  if (value.empty() || !salt) return std::nullopt;
  return decrypt_one_shot(common_password_, *salt, value);
}

}  // namespace phone_support
