// The manager actions on phones through the manager listener of the running corvane program: a
// phone that took its token is told to reconfigure, one that never did is reported, and a manager
// user without the module class may run neither action.
#include <gtest/gtest.h>

#include <string>

#include "cert_factory.h"
#include "corvane_process.h"
#include "e2e_fixture.h"
#include "manager_client.h"
#include "phone_client.h"

namespace {

using mantest::manager_client;
using phone_support::phone_client;
using phone_support::phone_message;

constexpr const char *kSecret = "admin-e2e-secret";

// Shared by both waits of the reconfigure test, for the single-phone action and for the one that
// reaches all phones.
bool is_config_update(const phone_message &m) { return m.event_name() == "moravi.config.update"; }

// Boots the program with a manager listener and three users who share one secret and may read
// everything. They differ only in their write classes: admin has all, viewer has system and call,
// moduler has module alone. A changed answer between them therefore comes from the write class.
class AdminManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_corvane_conf({"res_moravi_phone.so"});
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\nregistration_address=127.0.0.1\n"
                       "[alice]\ntype=phone\nline=6001\n[Albert]\ntype=phone\nline=6002\n"
                       "[6001]\ntype=line\n[6002]\ntype=line\n");
    host_.write_config("moravi_phones_ca.pem", certs_.ca().cert_pem);
    sip_port_ = host_.write_sip_conf("tova_message_context");
    // The port is picked before the file is written because manager.conf must name it, and the
    // program reads that file when it boots at the end of SetUp.
    manager_port_ = e2e::free_tcp_port();
    host_.write_config("manager.conf",
                       "[general]\nenabled=yes\nbindaddr=127.0.0.1\nport=" + std::to_string(manager_port_) +
                           "\n[admin]\nsecret=" + kSecret + "\nread=all\nwrite=all\n[viewer]\nsecret=" + kSecret +
                           "\nread=all\nwrite=system,call\n[moduler]\nsecret=" + kSecret +
                           "\nread=all\nwrite=module\n");
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(host_));
  }
  void TearDown() override { e2e::stop_cleanly(host_); }
  // A manager session logged in as `user`.
  void login(manager_client &c, const std::string &user) {
    ASSERT_TRUE(c.connected());
    // The greeting is read first, or it would be taken for the start of the login reply. rfind
    // from position 0 tests only the prefix, so the version behind the slash may vary.
    ASSERT_EQ(c.line().rfind("Corvane Manager/", 0), 0u);
    ASSERT_EQ(c.login(user, kSecret), "Response: Success\r\nMessage: Authentication accepted\r\n\r\n");
  }

  phone_support::cert_factory certs_;
  e2e::corvane_process host_;
  int sip_port_ = 0;
  int manager_port_ = 0;
};

TEST_F(AdminManagerE2E, ReconfigureOverTheManagerListener) {
  // Issued by the same factory whose CA certificate SetUp wrote to moravi_phones_ca.pem; a
  // certificate from another factory would not belong to that CA.
  auto cert = certs_.issue_rsa("admin-manager-phone");
  phone_support::phone_identity id{cert.cert_pem, cert.key_pem};
  id.mac = "02DDDDDDDDDD";
  phone_client desk("127.0.0.1", static_cast<uint16_t>(sip_port_), id);
  auto hs = desk.handshake();
  ASSERT_TRUE(hs.ok) << hs.error << host_.output();
  auto token = desk.request(phone_support::make_token_request("6001"));
  // Locates the phone: until a token has been taken, the action answers as it does for Albert
  // below.
  ASSERT_TRUE(token && token->error_id() == 0) << host_.output();

  manager_client c(manager_port_);
  ASSERT_NO_FATAL_FAILURE(login(c, "admin"));
  // ALICE reaches section alice in any letter case, and the ActionID comes back in the reply,
  // which ties each answer to its request.
  c.send("Action: MoraviPhoneReconfigure\r\nActionID: 1\r\nPhoneName: ALICE\r\n\r\n");
  EXPECT_EQ(c.block(), "Response: Success\r\nActionID: 1\r\nMessage: Reconfigure message successfully sent\r\n\r\n");
  auto notice = desk.wait_message(is_config_update);
  ASSERT_TRUE(notice) << host_.output();
  EXPECT_EQ(notice->session(), desk.session_id());
  EXPECT_TRUE(notice->body_ok);
  EXPECT_EQ(notice->body, "Command: <config></config>");

  // The one answer whose message ends in a newline of its own.
  c.send("Action: MoraviPhoneReconfigure\r\nActionID: 2\r\nPhoneName: Albert\r\n\r\n");
  EXPECT_EQ(c.block(),
            "Response: Error\r\nActionID: 2\r\nMessage: Phone has not contacted the server.  The server is unaware of "
            "the location of this device and can not reconfigure it at this time.\n\r\n\r\n");
  // With no PhoneName header at all, the answer is the one for an empty name.
  c.send("Action: MoraviPhoneReconfigure\r\nActionID: 3\r\n\r\n");
  EXPECT_EQ(c.block(), "Response: Error\r\nActionID: 3\r\nMessage: PhoneName argument is empty.\r\n\r\n");
  // carol is in no section of the configuration, unlike Albert, who is configured but not located;
  // the two cases have different messages.
  c.send("Action: MoraviPhoneReconfigure\r\nActionID: 4\r\nPhoneName: carol\r\n\r\n");
  EXPECT_EQ(c.block(), "Response: Error\r\nActionID: 4\r\nMessage: Could not find user to reconfigure.\r\n\r\n");

  c.send("Action: MoraviPhoneReconfigureAll\r\nActionID: 5\r\n\r\n");
  EXPECT_EQ(c.block(),
            "Response: Success\r\nActionID: 5\r\nMessage: Reconfigure message successfully sent to all "
            "known device locations.\r\n\r\n");
  EXPECT_TRUE(desk.wait_message(is_config_update)) << "reconfigure all reaches the located phone too";
}

// Viewer is refused despite reading everything and holding two other write classes, while moduler
// succeeds with the module class alone.
TEST_F(AdminManagerE2E, TheModuleClassAloneDecidesWhoRunsThem) {
  manager_client viewer(manager_port_);
  ASSERT_NO_FATAL_FAILURE(login(viewer, "viewer"));
  // Each entry is spliced in behind "Action: ", so the first also carries its own PhoneName
  // header. It names a configured phone, which leaves the missing class as the reason for the
  // refusal.
  for (const char *action : {"MoraviPhoneReconfigure\r\nPhoneName: alice", "MoraviPhoneReconfigureAll"}) {
    viewer.send(std::string("Action: ") + action + "\r\nActionID: 9\r\n\r\n");
    EXPECT_EQ(viewer.block(), "Response: Error\r\nActionID: 9\r\nMessage: Permission denied\r\n\r\n") << action;
  }
  manager_client moduler(manager_port_);
  ASSERT_NO_FATAL_FAILURE(login(moduler, "moduler"));
  // Without an ActionID the reply has no such line either. No phone has connected in this test,
  // and the action still reports success.
  moduler.send("Action: MoraviPhoneReconfigureAll\r\n\r\n");
  EXPECT_EQ(
      moduler.block(),
      "Response: Success\r\nMessage: Reconfigure message successfully sent to all known device locations.\r\n\r\n");
}

}  // namespace
