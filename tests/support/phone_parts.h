// Parts of phone protocol messages, seen from the phone: cutting a request body into numbered
// parts, and gathering the server's parts back into whole messages.
//
// On the wire one SIP MESSAGE is one part; the parts of one message share the
// X-Moravi-AppServer-ID header (compared on its first 127 characters without regard to case),
// are numbered by X-Moravi-AppServer-Message-Sequence from 0, and the last carries
// X-Moravi-AppServer-Message-Finished. A part without a sequence number is final by itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sip_text.h"

namespace phone_support {

// Header names of the protocol, byte for byte.
namespace hdr {
inline constexpr std::string_view request_type = "X-Moravi-AppServer-RequestType";
inline constexpr std::string_view response_type = "X-Moravi-AppServer-ResponseType";
inline constexpr std::string_view id = "X-Moravi-AppServer-ID";
inline constexpr std::string_view session = "X-Moravi-AppServer-Session";
inline constexpr std::string_view mac = "X-Moravi-AppServer-MACAddress";
inline constexpr std::string_view response_uri = "X-Moravi-AppServer-Response-URI";
inline constexpr std::string_view username = "X-Moravi-AppServer-Username";
inline constexpr std::string_view password = "X-Moravi-AppServer-Password";
inline constexpr std::string_view config_password = "X-Moravi-AppServer-ConfigPassword";
inline constexpr std::string_view config_token = "X-Moravi-AppServer-Config-Token";
inline constexpr std::string_view salt = "X-Moravi-AppServer-Message-Salt";
inline constexpr std::string_view sequence = "X-Moravi-AppServer-Message-Sequence";
inline constexpr std::string_view finished = "X-Moravi-AppServer-Message-Finished";
inline constexpr std::string_view error_id = "X-Moravi-AppServer-Error-ID";
inline constexpr std::string_view token_auth = "X-Moravi-AppServer-Token-Auth-Requirements";
inline constexpr std::string_view userlist_auth = "X-Moravi-AppServer-Userlist-Auth-Requirements";
inline constexpr std::string_view http_status = "X-Moravi-AppServer-HTTP-Status";
inline constexpr std::string_view event_name = "X-Event-Name";
}  // namespace hdr

// One piece of a body as it goes into a part.
struct part_piece {
  int seq = 0;
  std::string body;
  bool final = false;
};

// Cuts `text` into `count` consecutive pieces of near-equal length (the earlier ones longer by
// at most one character), numbered 0..count-1, the last one final. A count below 1 counts as 1;
// pieces may be empty when the text is shorter than the count.
std::vector<part_piece> split_into_parts(std::string_view text, int count);

// The part number as the protocol reads it: decimal, leading blanks and a sign allowed, text
// without digits 0, out-of-range values clamped.
int parse_sequence(std::string_view text);

// A complete message gathered from the server's parts.
struct phone_message {
  std::string id;                  // X-Moravi-AppServer-ID as received (may be empty)
  std::vector<sip_message> parts;  // ascending sequence order
  bool encrypted = false;          // the lowest part carries a non-empty salt
  // Plain messages: the joined part bodies. Encrypted ones after decrypt_message succeeded: the
  // plaintext; empty before.
  std::string body;
  bool body_ok = false;  // plain, or decrypted with every check passing (see decrypt_message)

  // A header of the lowest-numbered part (the message's headers), or an empty text.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // X-Moravi-AppServer-Error-ID as a number; 0 when absent.
  int error_id() const;
  std::string response_type() const { return header(hdr::response_type); }
  std::string session() const { return header(hdr::session); }
  std::string event_name() const { return header(hdr::event_name); }  // notices
};

// Decrypts an encrypted message's parts under the common password: each part's body is decoded
// as a base64 text of its own, the bytes are joined in sequence order and decrypted as one
// AES-128-CBC stream with the salt of the lowest part. Sets `body` and `body_ok`; false when a
// part's body is not a complete base64 text, the parts carry different salts, the salt is not
// 16 hex digits, or the padding does not check out. A plain message is left as it is (true).
bool decrypt_message(phone_message &msg, std::string_view common_password);

// Gathers parts into messages. Parts without an ID are grouped by session and event name, so a
// notice of several parts also completes.
class message_assembler {
 public:
  // Adds a part (a SIP MESSAGE from the server). Returns the message it completes: a final part
  // has arrived and every number from 0 to the final one is present. A repeated number keeps
  // the first part of that number.
  std::optional<phone_message> add(const sip_message &part);
  size_t pending() const { return partial_.size(); }

 private:
  struct partial {
    std::map<int, sip_message> parts;
    std::optional<int> final_seq;
  };
  std::map<std::string, partial> partial_;
};

}  // namespace phone_support
