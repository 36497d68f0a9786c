// A started host with the session container, the session store under a known pass phrase and
// the trusted CA set, plus stored records made the way a phone's cipher makes them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_message.h"
#include "phone_session.h"
#include "phone_session_store.h"
#include "test_certs.h"

namespace persistence_test {

inline constexpr const char *kPassPhrase = "0123456789abcdefghijABCDEFGHIJ!@#$%^&*()";
inline constexpr const char *kSessions = "MoraviPhoneSessions";
inline constexpr const char *kUsers = "MoraviPhoneUsers";


// 40 bytes with every kind of byte, zero included.
inline std::string common_password(char seed = 1) {
  std::string p(40, '\0');
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>(seed * 37 + static_cast<int>(i) * 11);
  return p;
}

// The fields of a stored session record, enciphered under kPassPhrase as the module's store does.
struct session_record {
  std::string mac = "00AABBCCDDEE";
  int auth_flags = 0x0b;
  std::string key = common_password();
  std::string data_len = "40";
  std::string contact = "sip:00AABBCCDDEE@127.0.0.1:5062";
  std::string cert = phone_support::test_certs().ec_phone.cert_pem;

  std::string data(const phone_support::msg_salt &salt) const {
    return phone_support::base64_encode(
        phone_support::aes_encrypt(phone_support::derive_key_iv(kPassPhrase, salt), key));
  }
  std::string text() const {
    phone_support::msg_salt salt = phone_support::random_salt();
    return "mac=" + mac + ";auth_flags=" + std::to_string(auth_flags) + ";data=" + data(salt) +
           ";data_len=" + data_len + ";ran=" + phone_support::salt_text(salt) +
           ";contact=" + phone_support::base64_encode(contact) + ";client_cert=" + cert;
  }
};

class StoreFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { phone_message_set_cert(phone_support::test_certs().factory.ca_pem_base64().c_str()); }
  void SetUp() override {
    cvtest::log_set_echo(false);
    ASSERT_TRUE(host.start());
    phone_msg_set_global_auth_flags(0);
    ASSERT_EQ(phone_sessions_create(), 0);
    ASSERT_EQ(phone_session_store_init(kPassPhrase), 0);
  }
  void TearDown() override {
    phone_sessions_release();
    phone_session_store_release();
    host.stop();
    cvtest::log_clear();
  }
  // Forgets every session, as a restart does; the database stays.
  static void restart_sessions() {
    phone_sessions_release();
    ASSERT_EQ(phone_sessions_create(), 0);
  }
  static phone_session_ref find(const char *id) { return phone_session_ref(session_find(id, nullptr, nullptr)); }
  static std::map<std::string, std::string> stored(const char *family) { return cvtest::db_entries(family); }
  // The common password of a session ("<none>" without one).
  static std::string key_of(const phone_session_ref &s) {
    if (!s) return "<none>";
    return std::string(reinterpret_cast<const char *>(s->crypto.key_material),
                       static_cast<size_t>(s->crypto.key_material_len));
  }
  // The state flags of a session, -1 when there is none.
  static int flags_of(const char *id) {
    phone_session_ref s = find(id);
    return s ? s->flags : -1;
  }

  cvtest::host_fixture host;
};

}  // namespace persistence_test
