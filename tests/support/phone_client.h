// A phone, for end-to-end tests and for a person at a terminal: it speaks the phone side of the
// configuration protocol to a server over SIP MESSAGE on UDP, written independently of the
// server's own code so that a fault on either side shows up as a failing exchange.
//
// Typical use:
//
//   phone_support::cert_factory certs;                       // cert_factory.h
//   auto me = certs.issue_rsa("phone-1");
//   phone_support::phone_client phone("127.0.0.1", server_port, {me.cert_pem, me.key_pem});
//   auto hs = phone.handshake();                             // opens a session
//   ASSERT_TRUE(hs.ok) << hs.error;
//   auto reply = phone.request(phone_support::make_ping());  // sends, waits for the reply
//   ASSERT_TRUE(reply);
//   EXPECT_EQ(reply->response_type(), "PingResponse");
//   EXPECT_EQ(reply->body, "empty body");                    // decrypted with the common password
//
// What the phone sends: MESSAGE sip:proxy@HOST:PORT from a socket on 127.0.0.1 (port chosen by
// the kernel unless given), with Via, From, To, Call-ID, CSeq, Max-Forwards, Contact (its own
// address, user part its MAC address), User-Agent and the protocol headers; one SIP request per
// part. Each part waits for its SIP response (retransmitted on silence, as UDP asks).
//
// What it receives: every SIP request from the server is answered (200 OK unless changed) and
// kept; MESSAGEs are gathered into whole messages (phone_parts.h) and decrypted with the common
// password when they carry a salt. Nothing runs in the background: datagrams are read while a
// call waits (send, request, wait_reply, wait_message, pump_for). Not thread-safe; one thread
// drives one phone.
//
// Secrets (the common password, PINs, tokens) stay in memory; nothing here prints or logs them.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phone_parts.h"
#include "sip_text.h"

namespace phone_support {

using namespace std::chrono_literals;
using header_list = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultReplyTimeout = 5000ms;

// Who the phone is.
struct phone_identity {
  std::string cert_pem;  // client certificate, the body of the handshake
  std::string key_pem;   // its private key: unwraps the common password
  std::string mac = "00AABBCCDDEE";
  std::string user_agent = "Moravi M500 1.0.0";  // the model is the word after "Moravi "
};

// One request as the phone sends it. Defaults give a well-formed encrypted request of one part.
struct phone_request {
  std::string type;     // X-Moravi-AppServer-RequestType, sent as given ("PingRequest", ...)
  std::string id;       // X-Moravi-AppServer-ID; empty: a fresh unique id is chosen
  bool no_id = false;   // send no X-Moravi-AppServer-ID at all
  std::string body;     // plaintext
  header_list headers;  // further headers, on every part, sent as given
  // X-Moravi-AppServer-Password, -ConfigPassword, -Config-Token and the like: each encrypted on
  // its own under the message salt when `encrypt`, sent as given otherwise.
  header_list secrets;
  bool encrypt = true;              // needs a session; false sends a plain request
  int parts = 1;                    // the body (the base64 ciphertext when encrypted) cut into this many parts
  std::vector<int> send_order;      // part numbers in the order they go out; empty: 0, 1, ...
  bool number_single_part = false;  // a one-part request still carries Sequence 0 and Finished 1
  bool with_session = true;         // X-Moravi-AppServer-Session (when the phone has one)
  bool with_mac = true;             // X-Moravi-AppServer-MACAddress (when the identity has one)
  bool with_contact = true;
  bool with_user_agent = true;
  std::optional<std::string> session_override;  // sent instead of the phone's session id
  std::optional<std::string> contact_override;  // the whole Contact value
  std::optional<std::string> salt_override;     // wire salt text (encrypted requests only)
};

// Requests of each type, as a phone sends them in normal use.
phone_request make_ping();
// A TokenRequest naming a user; PIN and global PIN go encrypted when given.
phone_request make_token_request(std::string_view user, std::optional<std::string> pin = std::nullopt,
                                 std::optional<std::string> config_password = std::nullopt);
phone_request make_config_request(std::string_view token);
phone_request make_verify_request(std::optional<std::string> token);
// A FileRequest whose body is "file://" followed by the name.
phone_request make_file_request(std::string_view name);
phone_request make_userlist_request(std::optional<std::string> config_password = std::nullopt);
// A CorvaneRequest (the phone API) with an XML or JSON document as body.
phone_request make_api_request(std::string_view document);
// A CorvaneRequest as a phone makes one: the credentials line for the user (and PIN, when given),
// then the document.
phone_request make_api_call(std::string_view user, std::optional<std::string> pin, std::string_view document);

struct handshake_result {
  bool ok = false;
  std::string error;                   // why not, when not ok
  std::optional<phone_message> reply;  // the HandshakeResponse, when one came
};

// One part as sent, and the SIP status that answered it (0 when none came).
struct sent_part {
  sip_message request;
  int response_code = 0;
};

class phone_client {
 public:
  // Binds a UDP socket on 127.0.0.1:bind_port (0: the kernel picks). Throws std::runtime_error
  // when the socket cannot be made or the server address is not an IPv4 address or name.
  phone_client(std::string server_host, uint16_t server_port, phone_identity identity, uint16_t bind_port = 0);
  ~phone_client();
  phone_client(const phone_client &) = delete;
  phone_client &operator=(const phone_client &) = delete;

  uint16_t local_port() const { return local_port_; }
  std::string contact_uri() const;  // "sip:MAC@127.0.0.1:PORT"
  std::string server_uri() const;   // "sip:proxy@HOST:PORT"
  const phone_identity &identity() const { return identity_; }

  // ---- Session ----
  bool has_session() const { return !session_id_.empty() && !common_password_.empty(); }
  // `prefix` followed by random hex and a counter: unique across requests and runs, for Via
  // branches, tags and Call-IDs.
  std::string fresh_token(std::string_view prefix);
  const std::string &session_id() const { return session_id_; }
  const std::string &common_password() const { return common_password_; }  // 40 bytes
  // The handshake's wrapped form (base64 of the RSA ciphertext), safe to store.
  const std::string &wrapped_common_password() const { return wrapped_password_; }
  void set_session(std::string id, std::string common_password);
  // Restores a session from its wrapped password; false when the key cannot unwrap it.
  bool set_session_wrapped(std::string id, std::string_view wrapped_b64);
  void clear_session();

  // Sends the certificate, waits for the HandshakeResponse, unwraps the common password with the
  // private key and takes the new session. `extra` headers go on the handshake part. Throws as
  // send does when the server does not answer at the SIP level.
  handshake_result handshake(std::chrono::milliseconds timeout = kDefaultReplyTimeout, header_list extra = {});

  // ---- Requests ----
  // Sends every part of the request, each waiting for its SIP response; returns the ID carried
  // (empty with no_id). Throws std::runtime_error when `encrypt` is asked without a session or a
  // part gets no SIP response within the SIP timeout.
  std::string send(const phone_request &req);
  // send, then wait_reply for its ID (none at once when the request carries no ID).
  std::optional<phone_message> request(const phone_request &req,
                                       std::chrono::milliseconds timeout = kDefaultReplyTimeout);

  // Waits for the first complete message whose X-Moravi-AppServer-ID matches `id` (first 127
  // characters, any case) and takes it from the inbox. None at the deadline.
  std::optional<phone_message> wait_reply(std::string_view id,
                                          std::chrono::milliseconds timeout = kDefaultReplyTimeout);
  // Waits for the first complete message that satisfies `pred` (e.g. a notice by X-Event-Name)
  // and takes it from the inbox.
  std::optional<phone_message> wait_message(const std::function<bool(const phone_message &)> &pred,
                                            std::chrono::milliseconds timeout = kDefaultReplyTimeout);
  // Reads and answers whatever arrives for the whole duration.
  void pump_for(std::chrono::milliseconds duration);

  // Decrypts a one-shot secret header of an encrypted message (e.g. the Config-Token of a
  // TokenResponse) with the common password and the message's salt. None when absent, plain or
  // undecryptable.
  std::optional<std::string> secret_header(const phone_message &msg, std::string_view name) const;

  // ---- Raw access ----
  // Every SIP datagram received, in order of arrival (requests and responses, retransmissions
  // included); datagrams that do not parse as SIP are in unparsed().
  const std::vector<sip_message> &received() const { return received_; }
  const std::vector<std::string> &unparsed() const { return unparsed_; }
  // Every part sent by send/handshake/send_part, with the SIP status that answered it.
  const std::vector<sent_part> &sent() const { return sent_; }
  // Every complete message, in order of completion (also those already taken from the inbox).
  const std::vector<phone_message> &messages() const { return messages_; }
  // Complete messages not yet taken by wait_reply/wait_message.
  const std::vector<phone_message> &inbox() const { return inbox_; }
  // Sends one datagram to the server as it stands.
  void send_raw(std::string_view datagram);
  // Sends one part: a MESSAGE to the server with the given protocol headers and body; the SIP
  // headers (Via, From, To, Call-ID, CSeq, Max-Forwards) are added. Waits for its SIP response
  // when `wait_answer`; returns the status (0 when none came).
  int send_part(header_list headers, std::string body, bool wait_answer = true);

  // ---- Behaviour ----
  void set_answer_code(int code) { answer_code_ = code; }  // 200 or 202 to the server's requests
  void set_sip_timeout(std::chrono::milliseconds t) { sip_timeout_ = t; }

 private:
  using clock = std::chrono::steady_clock;
  // Reads datagrams until one arrives or the deadline passes; true when one was handled.
  bool pump_once(clock::time_point deadline);
  void handle_datagram(std::string_view data, const sockaddr_in &from);
  void send_to_server(std::string_view data);
  header_list request_headers(const phone_request &req, const std::string &id, const std::string &salt) const;

  int fd_ = -1;
  sockaddr_in server_{};
  std::string server_host_;
  uint16_t server_port_ = 0;
  uint16_t local_port_ = 0;
  phone_identity identity_;
  std::string session_id_;
  std::string common_password_;
  std::string wrapped_password_;
  std::string from_tag_;
  uint32_t cseq_ = 1;
  uint32_t counter_ = 0;
  int answer_code_ = 200;
  std::chrono::milliseconds sip_timeout_ = 5000ms;
  message_assembler assembler_;
  std::vector<sip_message> received_;
  std::vector<std::string> unparsed_;
  std::vector<sent_part> sent_;
  std::set<std::string> seen_requests_;  // Call-ID/CSeq/branch of server requests answered
  std::vector<phone_message> messages_;
  std::vector<phone_message> inbox_;
};

}  // namespace phone_support
