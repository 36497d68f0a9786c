// Provisioning over UDP with the corvane program: a phone opens a session, takes a token, fetches
// its configuration document, a served file, the default contacts and the user list; then a
// second device takes the phone over and the first is told, encrypted, to reconfigure.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "corvane_process.h"
#include "e2e_fixture.h"
#include "phone_client.h"
#include "test_certs.h"

namespace {

using namespace std::chrono_literals;
using phone_support::phone_client;
using phone_support::phone_message;

// One scripted phone walks through the provisioning requests in order, each answer supplying or
// proving something the next step uses, above all the token. A second phone with its own
// certificate and MAC then claims the same user, which invalidates the first token while the first
// session stays open for the notice. The fixture shares two certificates across the suite but
// boots a new host for each test. The helpers phone, take_token and ask record failures without
// ending the test, so the test body asserts on what they return before using it.
constexpr const char *kContext = "tova_message_context";

class ProvisioningE2E : public ::testing::Test {
 protected:
  // The two key pairs are issued once for the suite and only read afterwards. They are plain
  // pointers, owned here and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    first_ = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("desk-phone-1"));
    second_ = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("desk-phone-2"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }
  void SetUp() override {
    const std::string files = host_.data_dir() + "/served";
    // The result is ignored because the directory may already exist. The subdirectory on the next
    // line is asserted, since the test needs it new and empty.
    mkdir(host_.data_dir().c_str(), 0700);  // the program makes it too, when it is missing
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
    // Binary mode keeps the mixed line endings as written, 13 bytes in all, so the later
    // comparison shows whether the file came through byte for byte.
    std::ofstream(files + "/hello.txt", std::ios::binary) << "hello\r\nphone\n";
    host_.write_corvane_conf({"res_moravi_phone.so"});
    // The three names for alice are used by different checks: the section name starts the token,
    // full_name appears in the user list, and the line's secret must turn up in the configuration
    // document.
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\nconfig_auth=pin\nregistration_address=127.0.0.1\n"
                       "file_directory=" +
                           files +
                           "\n"
                           "[alice]\ntype=phone\nline=6001\npin=1234\nfull_name=Alice Example\n"
                           "[6001]\ntype=line\nsecret=line-secret\nfirst_name=Alice\n");
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    // The SIP port is known only from this call, so it must precede both the boot and any use of
    // phone().
    port_ = host_.write_sip_conf(kContext);
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(host_));
  }
  void TearDown() override { e2e::stop_cleanly(host_); }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // phone whose handshake failed is therefore still returned, and the caller finds out from
  // has_session() or from a missing answer.
  std::unique_ptr<phone_client> phone(const phone_support::key_and_cert &cert, const std::string &mac) {
    phone_support::phone_identity id{cert.cert_pem, cert.key_pem};
    id.mac = mac;
    auto p = std::make_unique<phone_client>("127.0.0.1", static_cast<uint16_t>(port_), id);
    auto hs = p->handshake();
    EXPECT_TRUE(hs.ok) << hs.error << host_.output();
    return p;
  }
  // A token for alice's line, or "" (with a failure recorded).
  std::string take_token(phone_client &p) {
    auto reply = p.request(phone_support::make_token_request("6001", "1234"));
    if (!reply) {
      ADD_FAILURE() << "no token response" << host_.output();
      return "";
    }
    EXPECT_EQ(reply->response_type(), "TokenResponse");
    EXPECT_EQ(reply->error_id(), 0) << reply->body;
    // A token that cannot be had from the header becomes "", which the callers' prefix check
    // rejects.
    return p.secret_header(*reply, phone_support::hdr::config_token).value_or("");
  }
  // Checks that an answer came and that it has the wanted type, but leaves error_id to the caller,
  // because some tests expect a refusal. The result may be empty and must be asserted before it is
  // dereferenced.
  std::optional<phone_message> ask(phone_client &p, const phone_support::phone_request &req,
                                   const std::string &response_type) {
    auto reply = p.request(req);
    EXPECT_TRUE(reply) << response_type << host_.output();
    if (reply) {
      EXPECT_EQ(reply->response_type(), response_type);
    }
    return reply;
  }

  static phone_support::key_and_cert *first_;
  static phone_support::key_and_cert *second_;
  e2e::corvane_process host_;
  int port_ = 0;
};

// Static members declared in the class need a definition outside it; they stay null until
// SetUpTestSuite fills them.
phone_support::key_and_cert *ProvisioningE2E::first_ = nullptr;
phone_support::key_and_cert *ProvisioningE2E::second_ = nullptr;

TEST_F(ProvisioningE2E, APhoneProvisionsItselfAndIsTakenOver) {
  auto desk = phone(*first_, "02AAAAAAAAAA");
  ASSERT_TRUE(desk->has_session());

  // The wrong PIN goes first, in the same session as the right one, so the test also shows that a
  // refusal does not end the session.
  auto wrong_pin = ask(*desk, phone_support::make_token_request("6001", "0000"), "TokenResponse");
  ASSERT_TRUE(wrong_pin);
  EXPECT_EQ(wrong_pin->error_id(), -199);
  EXPECT_EQ(wrong_pin->body, "An invalid password was provided");

  const std::string token = take_token(*desk);
  // rfind with position 0 is a starts-with test. The token begins with the user and the MAC of the
  // device that took it, so 02AAAAAAAAAA here and 02BBBBBBBBBB later show whom each was issued to.
  ASSERT_EQ(token.rfind("alice-02AAAAAAAAAA-", 0), 0u);

  auto config = ask(*desk, phone_support::make_config_request(token), "ConfigResponse");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->error_id(), 0);
  EXPECT_TRUE(config->encrypted);
  EXPECT_TRUE(config->body_ok);
  EXPECT_EQ(config->body.rfind("<config>\n", 0), 0u) << config->body;
  EXPECT_NE(config->body.find("line-secret"), std::string::npos);  // it travels encrypted

  auto file = ask(*desk, phone_support::make_file_request("hello.txt"), "FileResponse");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->body_ok);
  EXPECT_EQ(file->body, "hello\r\nphone\n");

  // No file called "default" was put in the served directory; the name gets the contacts document,
  // which must list the line.
  auto contacts = ask(*desk, phone_support::make_file_request("default"), "FileResponse");
  ASSERT_TRUE(contacts);
  EXPECT_NE(contacts->body.find("6001"), std::string::npos) << contacts->body;

  auto users = ask(*desk, phone_support::make_userlist_request(), "UserlistResponse");
  ASSERT_TRUE(users);
  EXPECT_NE(users->body.find("\"extension\": \"6001\", \"name\":\"Alice Example\""), std::string::npos) << users->body;

  auto verified = ask(*desk, phone_support::make_verify_request(token), "VerifyResponse");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->error_id(), 0);

  // A second device takes alice over: the first hears of it where it is, in its own session.
  auto other = phone(*second_, "02BBBBBBBBBB");
  const std::string taken = take_token(*other);
  ASSERT_EQ(taken.rfind("alice-02BBBBBBBBBB-", 0), 0u);
  // The notice is not an answer to a request, so the first phone waits for it by event name. It
  // must carry the first phone's own session and decrypt there.
  auto notice = desk->wait_message([](const phone_message &m) { return m.event_name() == "moravi.config.update"; });
  ASSERT_TRUE(notice) << host_.output();
  EXPECT_EQ(notice->session(), desk->session_id());
  EXPECT_TRUE(notice->encrypted);
  EXPECT_TRUE(notice->body_ok);
  EXPECT_EQ(notice->body, "Command: <config></config>");

  // The first device's token is no longer good; the second one's is.
  auto refused = ask(*other, phone_support::make_config_request(token), "ConfigResponse");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error_id(), -192);
  auto accepted = ask(*other, phone_support::make_config_request(taken), "ConfigResponse");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->error_id(), 0);
  EXPECT_EQ(accepted->body.rfind("<config>\n", 0), 0u);
}

}  // namespace
