// A messaging layer running in the host without the service thread: tests inject phone parts
// through the routing context, read them with the read path on their own thread, and decode what
// the module queued back with the phone side's own toolkit.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_msg.h"
#include "phone_parts.h"
#include "test_certs.h"

namespace rt {

using header_list = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char *kContext = "tova_message_context";
inline constexpr const char *kMac = "00AABBCCDDEE";
inline constexpr const char *kContact = "<sip:00AABBCCDDEE@127.0.0.1:5062>";
inline constexpr const char *kResponseUri = "sip:127.0.0.1:5062";

struct session_keys {
  std::string id;
  std::string password;  // the 40-byte common password
};

// The parts of one encrypted request: the plaintext enciphered as one stream and its base64 text
// cut into `parts` pieces.
struct part_spec {
  header_list headers;
  std::string body;
};

class MsgPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Injects one part as the SIP transport would deliver it, from `source` (host:port).
  void inject(const header_list &headers, const std::string &body = "", const std::string &source = "127.0.0.1:5062");
  // Reads with the read path; the message (owned) or none.
  phone_msg_incoming_ptr read(int timeout_ms = 5000);
  // A handshake through the read path; the new session's id and common password.
  session_keys handshake(const phone_support::key_and_cert &cert, const std::string &mac = kMac);
  session_keys handshake() { return handshake(phone_support::test_certs().rsa_phone); }

  // The headers of a request part the way a phone sends them.
  static header_list request_headers(const std::string &type, const std::string &id, const session_keys &keys);
  // An encrypted request cut into parts (numbered 0..n-1, the last finished).
  static std::vector<part_spec> encrypted_parts(const header_list &headers, const session_keys &keys,
                                                const std::string &plaintext, int parts);

  // Every part the module queued to the phone, in order.
  static std::vector<cvtest::msg_record> outgoing();
  // The queued parts gathered into whole messages (decrypted when encrypted).
  static std::vector<phone_support::phone_message> replies(const std::string &password = "");
  static phone_support::sip_message as_sip(const cvtest::msg_record &r);

  cvtest::host_fixture host;
};

}  // namespace rt
