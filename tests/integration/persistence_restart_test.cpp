// Sessions and phone locations across an unload and a load of the module in a running host: a
// phone keeps talking in its stored session with its old common password, without a new
// handshake, and the restored sessions list as the session list promises.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "corvane/db.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_client.h"
#include "test_certs.h"

namespace {

using namespace std::chrono_literals;
using phone_support::phone_client;

constexpr const char *kModule = "res_moravi_phone";
constexpr const char *kPassPhrase = "persistence-pass-phrase-of-forty-chars!!";
constexpr const char *kMac = "00AABBCCDDEE";
constexpr const char *kSessions = "MoraviPhoneSessions";
constexpr const char *kUsers = "MoraviPhoneUsers";
constexpr const char *kModuleConf =
    "[general]\nservice_discovery_enabled=no\n"
    "[alice]\ntype=phone\nline=6001\n";

const phone_support::key_and_cert &phone_cert() {
  static auto *c = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("restart-phone"));
  return *c;
}

// A stored session record, enciphered under the pass phrase the way the module's store does it.
std::string session_record(const std::string &common, const std::string &contact) {
  phone_support::msg_salt salt = phone_support::random_salt();
  std::string data =
      phone_support::base64_encode(phone_support::aes_encrypt(phone_support::derive_key_iv(kPassPhrase, salt), common));
  return std::string("mac=") + kMac + ";auth_flags=1;data=" + data + ";data_len=" + std::to_string(common.size()) +
         ";ran=" + phone_support::salt_text(salt) + ";contact=" + phone_support::base64_encode(contact) +
         ";client_cert=" + phone_cert().cert_pem;
}

std::string common_password(char seed) {
  std::string p(40, '\0');
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>(seed + static_cast<int>(i) * 7);
  return p;
}

class PersistenceRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    host.write_config("res_moravi_phone.conf", kModuleConf);
    host.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    host.write_config("sip.conf", "[general]\nbindaddr=127.0.0.1\nbindport=0\ncontext=tova_message_context\n");
    std::ofstream(host.data_dir() + "/moravi_phones_store.key") << kPassPhrase << "\n";
    ASSERT_TRUE(host.start());
    cvtest::set_fully_booted(true);
    phone = std::make_unique<phone_client>("127.0.0.1", static_cast<uint16_t>(cvtest::sip_port()),
                                           phone_support::phone_identity{phone_cert().cert_pem, phone_cert().key_pem});
  }
  void TearDown() override {
    cvtest::module_unload_all();
    cvtest::set_fully_booted(false);
    host.stop();
  }
  void load() {
    std::string error;
    ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH, &error)) << error;
  }
  void restart() {
    ASSERT_TRUE(cvtest::module_unload(kModule));
    load();
  }
  // A ping in the phone's session, answered and decrypted with its common password.
  void expect_ping_answered() {
    auto reply = phone->request(phone_support::make_ping());
    ASSERT_TRUE(reply) << "no answer in session " << phone->session_id();
    EXPECT_EQ(reply->response_type(), "PingResponse");
    EXPECT_TRUE(reply->encrypted);
    EXPECT_TRUE(reply->body_ok);
    EXPECT_EQ(reply->error_id(), 0);
  }
  static std::string sessions_line(const std::string &id) {
    std::string list = cvtest::cli("moravi_phones show sessions");
    size_t at = list.find("SessionID:" + id + " ");
    return at == std::string::npos ? "" : list.substr(at, list.find('\n', at) - at);
  }
  std::string location() const { return "sip:127.0.0.1:" + std::to_string(phone->local_port()); }

  cvtest::host_fixture host;
  std::unique_ptr<phone_client> phone;
};

TEST_F(PersistenceRestart, PhoneKeepsItsSessionAndLocationAcrossRestarts) {
  const std::string common = common_password('a');
  ASSERT_EQ(cvn_db_put(kSessions, "4242", session_record(common, phone->contact_uri()).c_str()), 0);
  const std::string where = std::string("last_mac=") + kMac + ";last_uri=" + location() + ";last_session_id=4242";
  ASSERT_EQ(cvn_db_put(kUsers, "alice", where.c_str()), 0);
  phone->set_session("4242", common);

  load();
  // The first run gives the restored phone its line: the phone hears of it where it was, in its
  // old session.
  auto notice = phone->wait_message(
      [](const phone_support::phone_message &m) { return m.event_name() == "moravi.config.update"; });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->session(), "4242");
  EXPECT_TRUE(notice->body_ok);
  EXPECT_EQ(notice->body, "Command: <config></config>");
  expect_ping_answered();
  EXPECT_NE(sessions_line("4242").find("Auth:Yes Inactive:No "), std::string::npos) << sessions_line("4242");
  EXPECT_EQ(cvtest::db_entries(kUsers)["/MoraviPhoneUsers/alice"], where);
  ASSERT_EQ(cvtest::db_entries(kSessions).count("/MoraviPhoneSessions/4242"), 1u) << "claimed: stored again";

  // The record written again by this module restores as well, at every later load.
  for (int i = 0; i < 2; i++) {
    restart();
    expect_ping_answered();
    EXPECT_NE(sessions_line("4242").find("Auth:Yes Inactive:No "), std::string::npos);
  }
}

TEST_F(PersistenceRestart, UnclaimedSessionsListAsInactiveAndBadRecordsStay) {
  const std::string common = common_password('b');
  ASSERT_EQ(cvn_db_put(kSessions, "5151", session_record(common, phone->contact_uri()).c_str()), 0);
  const std::string bad = "mac=;auth_flags=1;data=AAAA;data_len=40;ran=;contact=c2lwOng=;client_cert=x";
  ASSERT_EQ(cvn_db_put(kSessions, "bad", bad.c_str()), 0);
  // A phone that no longer has a section: its location goes and its session is let go.
  ASSERT_EQ(cvn_db_put(kSessions, "6161", session_record(common_password('c'), "sip:gone@127.0.0.1:9").c_str()), 0);
  ASSERT_EQ(cvn_db_put(kUsers, "ghost", "last_mac=00AABBCCDDEE;last_uri=sip:127.0.0.1:9;last_session_id=6161"), 0);
  phone->set_session("5151", common);

  load();
  EXPECT_NE(sessions_line("5151").find("Auth:Yes Inactive:Yes MAC:00AABBCCDDEE"), std::string::npos)
      << cvtest::cli("moravi_phones show sessions");
  EXPECT_NE(sessions_line("6161").find("Auth:Yes Inactive:Yes "), std::string::npos);
  EXPECT_EQ(sessions_line("bad"), "");
  auto stored = cvtest::db_entries(kSessions);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored["/MoraviPhoneSessions/bad"], bad) << "kept for the next load";
  EXPECT_TRUE(cvtest::db_entries(kUsers).empty());
  // Until the sweep lets it go, the restored session still carries the phone's requests.
  expect_ping_answered();
}

}  // namespace
