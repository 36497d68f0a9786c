// The corvane program stopped and started again, or killed outright: a phone that took a
// configuration token keeps talking to the new host in its old session, with its old common
// password and its old token, without a new handshake.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "corvane_process.h"
#include "e2e_fixture.h"
#include "phone_client.h"
#include "test_certs.h"

namespace {

using namespace std::chrono_literals;
using phone_support::phone_client;
using phone_support::phone_message;

constexpr const char *kContext = "tova_message_context";
constexpr const char *kModuleConf =
    "[general]\nservice_discovery_enabled=no\nconfig_auth=pin\n"
    "[alice]\ntype=phone\nline=6001\npin=1234\n"
    "[6001]\ntype=line\n";

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

class PersistenceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("persistent-phone"));
  }
  static void TearDownTestSuite() { delete cert_; }
  void SetUp() override {
    host_.write_corvane_conf({"res_moravi_phone.so"});
    host_.write_config("res_moravi_phone.conf", kModuleConf);
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    port_ = host_.write_sip_conf(kContext);
    boot();
    phone_ = std::make_unique<phone_client>("127.0.0.1", static_cast<uint16_t>(port_),
                                            phone_support::phone_identity{cert_->cert_pem, cert_->key_pem});
  }
  void TearDown() override { e2e::stop_cleanly(host_); }

  // Starts the program and waits until the module serves phones (once more than before).
  void boot() {
    const size_t before = count_of(host_.output(), e2e::kModuleStarted);
    ASSERT_TRUE(host_.start());
    ASSERT_TRUE(host_.wait_booted()) << host_.output();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_of(host_.output(), e2e::kModuleStarted) <= before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host_.output();
      std::this_thread::sleep_for(20ms);
    }
  }

  // A handshake and a token for alice's line: the session is authenticated and stored.
  std::string take_token() {
    auto hs = phone_->handshake();
    EXPECT_TRUE(hs.ok) << hs.error << host_.output();
    auto reply = phone_->request(phone_support::make_token_request("6001", "1234"));
    if (!reply) {
      ADD_FAILURE() << "no token response" << host_.output();
      return {};
    }
    EXPECT_EQ(reply->response_type(), "TokenResponse");
    EXPECT_EQ(reply->error_id(), 0);
    auto token = phone_->secret_header(*reply, phone_support::hdr::config_token);
    EXPECT_TRUE(token && !token->empty());
    return token.value_or("");
  }

  // What a phone does in its session: a ping and its configuration, both answered encrypted.
  void expect_session_serves(const std::string &token) {
    auto ping = phone_->request(phone_support::make_ping());
    ASSERT_TRUE(ping) << "no ping answer in session " << phone_->session_id() << host_.output();
    EXPECT_EQ(ping->response_type(), "PingResponse");
    EXPECT_TRUE(ping->encrypted && ping->body_ok);
    EXPECT_EQ(ping->body, "empty body");

    auto config = phone_->request(phone_support::make_config_request(token));
    ASSERT_TRUE(config) << host_.output();
    EXPECT_EQ(config->response_type(), "ConfigResponse");
    EXPECT_EQ(config->error_id(), 0) << config->body;
    EXPECT_TRUE(config->encrypted && config->body_ok);
    EXPECT_NE(config->body.find("6001"), std::string::npos) << config->body;
  }

  std::string session_line() const {
    std::string list = host_.exec("moravi_phones show sessions").output;
    size_t at = list.find("SessionID:" + phone_->session_id() + " ");
    return at == std::string::npos ? list : list.substr(at, list.find('\n', at) - at);
  }

  // After a restart: the phone's restored location gets the first run's notice in the old
  // session, then the session serves as before and lists as claimed.
  void expect_restored(const std::string &session, const std::string &token) {
    EXPECT_EQ(phone_->session_id(), session);
    auto notice =
        phone_->wait_message([](const phone_message &m) { return m.event_name() == "moravi.config.update"; }, 10s);
    ASSERT_TRUE(notice) << host_.output();
    EXPECT_EQ(notice->session(), session);
    EXPECT_TRUE(notice->body_ok);
    expect_session_serves(token);
    EXPECT_NE(session_line().find("Auth:Yes Inactive:No  MAC:00AABBCCDDEE"), std::string::npos) << session_line();
    // The stored authentication rules came back with the session: the PIN is still asked for.
    auto wrong = phone_->request(phone_support::make_token_request("6001", "9999"));
    ASSERT_TRUE(wrong) << host_.output();
    EXPECT_EQ(wrong->error_id(), -199);
  }

  static phone_support::key_and_cert *cert_;
  e2e::corvane_process host_;
  int port_ = 0;
  std::unique_ptr<phone_client> phone_;
};

phone_support::key_and_cert *PersistenceE2E::cert_ = nullptr;

TEST_F(PersistenceE2E, StopAndStartKeepsTheSessionAndTheLocation) {
  const std::string token = take_token();
  ASSERT_FALSE(token.empty());
  const std::string session = phone_->session_id();
  expect_session_serves(token);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host_.stop(), 0) << host_.output();
    boot();
    expect_restored(session, token);
  }
}

TEST_F(PersistenceE2E, KilledHostStillKnowsTheSession) {
  const std::string token = take_token();
  ASSERT_FALSE(token.empty());
  const std::string session = phone_->session_id();

  ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
  EXPECT_EQ(host_.wait_exit(), -1) << "died of the signal";
  boot();
  expect_restored(session, token);
}

}  // namespace
