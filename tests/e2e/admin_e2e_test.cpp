// The administrator drives the running corvane program through its control socket: a phone that
// took its token is told to reconfigure where it is, a phone that never did is reported as not
// having contacted the server, and partly typed commands complete with the names of the phones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_certs.h"
#include "corvane_process.h"
#include "e2e_fixture.h"
#include "phone_client.h"

namespace {

using phone_support::phone_client;
using phone_support::phone_message;

constexpr const char *kContext = "tova_message_context";

// Writes the configuration in SetUp but leaves starting the program to each test through boot(),
// because the console test needs a terminal and the others do not. Only alice has a full name, and
// the two phone names differ in the case of their first letter, which the replies and completions
// below depend on.
class AdminE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_corvane_conf({"res_moravi_phone.so"});
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\nregistration_address=127.0.0.1\n"
                       "[alice]\ntype=phone\nline=6001\nfull_name=Alice Example\n"
                       "[Albert]\ntype=phone\nline=6002\n"
                       "[6001]\ntype=line\n[6002]\ntype=line\n");
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    port_ = host_.write_sip_conf(kContext);
  }
  // Starts the program, with its console on a terminal when `console` is set.
  void boot(bool console = false) {
    ASSERT_TRUE(console ? host_.start_on_terminal({"--console"}) : host_.start());
    // A fatal failure inside a helper only returns from that helper; this wrapper, here and around
    // boot(), makes the caller stop too.
    ASSERT_NO_FATAL_FAILURE(e2e::await_module_started(host_));
  }
  void TearDown() override { e2e::stop_cleanly(host_); }

  e2e::corvane_process host_;
  int port_ = 0;
};

TEST_F(AdminE2E, ReconfigurePhoneThroughTheControlSocket) {
  ASSERT_NO_FATAL_FAILURE(boot());
  phone_support::phone_identity id{phone_support::test_certs().rsa_phone.cert_pem,
                                   phone_support::test_certs().rsa_phone.key_pem};
  id.mac = "02CCCCCCCCCC";
  phone_client desk("127.0.0.1", static_cast<uint16_t>(port_), id);
  auto hs = desk.handshake();
  ASSERT_TRUE(hs.ok) << hs.error << host_.output();
  // This request is what makes the phone's location known to the server; Albert, who sends none,
  // is refused further down.
  auto token = desk.request(phone_support::make_token_request("6001"));
  ASSERT_TRUE(token) << host_.output();
  ASSERT_EQ(token->error_id(), 0) << token->body;

  // The name is matched in any letter case: ALICE finds section alice, and the reply shows her
  // full name instead.
  e2e::exec_result told = host_.exec("moravi_phones reconfigure phone ALICE");
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.output, "Phone 'Alice Example' will reconfigure shortly.\n");
  auto notice = desk.wait_message([](const phone_message &m) { return m.event_name() == "moravi.config.update"; });
  ASSERT_TRUE(notice) << host_.output();
  EXPECT_EQ(notice->session(), desk.session_id());
  EXPECT_TRUE(notice->encrypted);
  EXPECT_TRUE(notice->body_ok);
  EXPECT_EQ(notice->body, "Command: <config></config>");

  // Albert has no full_name, so the reply falls back to the section name.
  EXPECT_EQ(host_.exec("moravi_phones reconfigure phone Albert").output,
            "Phone 'Albert' has not contacted the server.  The server is unaware of the location of this device and "
            "can not reconfigure it at this time.\n");
  // One located phone is enough for this success text, although Albert is still unknown.
  EXPECT_EQ(host_.exec("moravi_phones reconfigure all").output,
            "Reconfigure message successfully sent to all known device locations.\n");
  auto again = desk.wait_message([](const phone_message &m) { return m.event_name() == "moravi.config.update"; });
  EXPECT_TRUE(again) << "reconfigure all reaches the located phone too";
}

TEST_F(AdminE2E, CompletionThroughTheControlSocket) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // Each row pairs a typed line with the exact offers, one per line and in order. "al" and "AL"
  // both match Albert and alice; a line whose arguments are already complete offers nothing, yet
  // still exits with status 0.
  struct {
    const char *line;
    const char *offers;
  } cases[] = {
      {"moravi_phones show phone al", "Albert\nalice\n"},
      {"moravi_phones reconfigure phone AL", "Albert\nalice\n"},
      {"moravi_phones show line 600", "6001\n6002\n"},
      {"moravi_phones reconfigure ", "all\nphone\n"},
      {"moravi_phones show phone alice ", ""},
      {"moravi_phones show phones ", ""},
  };
  for (const auto &c : cases) {
    e2e::exec_result r = host_.complete(c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.output, c.offers) << c.line;
  }
}

// The Tab key in the console completes command words and phone names, in any letter case.
TEST_F(AdminE2E, CompletionInTheConsole) {
  ASSERT_NO_FATAL_FAILURE(boot(true));
  // The prompt has to appear before keys are sent.
  ASSERT_TRUE(host_.wait_for_log("*CLI> ")) << host_.output();
  // "alb" fits Albert alone, whereas "al" would also fit alice and leave the Tab undecided. The
  // newline then runs the completed command.
  ASSERT_TRUE(host_.type("moravi_phones show phone alb\t\n"));
  EXPECT_TRUE(host_.wait_for_log("Name: Albert\nPin:  <Not Set>\n")) << host_.output();
  // No space is typed after the first Tab, because completing "reconf" to "reconfigure" adds it.
  // No phone connects in this test, so even alice is reported as not having contacted the server.
  ASSERT_TRUE(host_.type("moravi_phones reconf\tphone ALI\t\n"));
  EXPECT_TRUE(host_.wait_for_log("Phone 'Alice Example' has not contacted the server.")) << host_.output();
}

}  // namespace
