// Reconfiguration notices caused by reloads, with the module loaded into a running host and two
// phones that took their tokens over UDP: a reload that changes a phone's lines tells that phone,
// and only that phone, at the location its token recorded; a reload that drops a phone's section
// tells it too and forgets its location; a reload that changes no phone's lines tells nobody.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "corvane_testing_users.h"
#include "phone_cipher.h"
#include "phone_client.h"
#include "test_certs.h"

namespace {

using phone_support::phone_client;
using phone_support::phone_message;
namespace hdr = phone_support::hdr;

constexpr const char *kModule = "res_moravi_phone";
constexpr const char *kContext = "tova_message_context";
constexpr const char *kOutgoingExten = "moravi_phone_module";
constexpr const char *kUsersFamily = "MoraviPhoneUsers";
constexpr const char *kEvent = "moravi.config.update";
constexpr const char *kNoticeText = "Command: <config></config>";
constexpr int kWaitMs = 5000;

constexpr const char *kGeneral = "[general]\nservice_discovery_enabled=no\n";
constexpr const char *kAlice = "[alice]\ntype=phone\nline=6001\n";
constexpr const char *kBob = "[bob]\ntype=phone\nline=6002\n";
constexpr const char *kLines = "[6001]\ntype=line\nsecret=one\n[6002]\ntype=line\nsecret=two\n";

const phone_support::key_and_cert &cert_of(int which) {
  static auto *a = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("reload-phone-a"));
  static auto *b = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("reload-phone-b"));
  return which == 0 ? *a : *b;
}

// One desk phone: its client, the line it asks its token for, and where the module records it.
struct desk {
  std::string name;
  std::unique_ptr<phone_client> client;
  std::string location() const { return "sip:127.0.0.1:" + std::to_string(client->local_port()); }
};

class ProvisioningReload : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    host.write_config("res_moravi_phone.conf", std::string(kGeneral) + kAlice + kBob + kLines);
    host.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    host.write_config("sip.conf", std::string("[general]\nbindaddr=127.0.0.1\nbindport=0\ncontext=") + kContext + "\n");
    ASSERT_TRUE(host.start());
    cvtest::set_fully_booted(true);
    std::string error;
    ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH, &error)) << error;
    alice = provisioned("alice", "6001", "02AAAAAAAAAA", 0);
    bob = provisioned("bob", "6002", "02BBBBBBBBBB", 1);
    ASSERT_TRUE(alice.client && bob.client);
    ASSERT_TRUE(cvtest::wait_msg_idle(kWaitMs));
    cvtest::msg_records_clear();
  }
  void TearDown() override {
    cvtest::module_unload_all();
    cvtest::set_fully_booted(false);
    host.stop();
  }

  // A phone that opened a session and took a token for its line: its location is recorded.
  desk provisioned(const std::string &name, const std::string &line, const std::string &mac, int cert) {
    phone_support::phone_identity id{cert_of(cert).cert_pem, cert_of(cert).key_pem};
    id.mac = mac;
    desk d{name, std::make_unique<phone_client>("127.0.0.1", static_cast<uint16_t>(cvtest::sip_port()), id)};
    auto hs = d.client->handshake();
    EXPECT_TRUE(hs.ok) << hs.error;
    auto reply = d.client->request(phone_support::make_token_request(line));
    EXPECT_TRUE(reply && reply->error_id() == 0) << name << " got no token";
    if (!hs.ok || !reply) d.client.reset();
    return d;
  }
  // Writes the module's file and reloads the module; every notice the reload caused has been
  // routed when this returns.
  void reload_with(const std::string &conf) {
    host.write_config("res_moravi_phone.conf", conf);
    ASSERT_TRUE(cvtest::module_reload(kModule));
    ASSERT_TRUE(cvtest::wait_msg_idle(kWaitMs));
  }
  // Parts the module queued to phones, as queued.
  static std::vector<cvtest::msg_record> queued_to_phones() {
    std::vector<cvtest::msg_record> out;
    for (auto &r : cvtest::queued_msgs()) {
      if (r.exten == kOutgoingExten) out.push_back(std::move(r));
    }
    return out;
  }
  static std::string sessions_line(const std::string &id) {
    std::string list = cvtest::cli("moravi_phones show sessions");
    size_t at = list.find("SessionID:" + id + " ");
    return at == std::string::npos ? "" : list.substr(at, list.find('\n', at) - at);
  }

  // The notice as queued for `d`: one part carrying exactly the headers the notice has, in the
  // order the send sets them, whose body decrypts to the prefixed notice body. Then the same
  // notice as the phone received it over UDP.
  static void expect_notice_for(const cvtest::msg_record &part, desk &d) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(part.context, kContext);
    std::vector<std::string> names;
    for (const auto &v : part.vars) names.push_back(v.name);
    const std::vector<std::string> expected_names = {std::string(hdr::response_uri), std::string(hdr::event_name),
                                                     std::string(hdr::session),      std::string(hdr::salt),
                                                     std::string(hdr::sequence),     std::string(hdr::finished)};
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(part.var(std::string(hdr::response_uri)), d.location());
    EXPECT_EQ(part.var(std::string(hdr::event_name)), kEvent);
    EXPECT_EQ(part.var(std::string(hdr::session)), d.client->session_id());
    const std::string salt = part.var(std::string(hdr::salt));
    EXPECT_TRUE(salt.size() == 16 && salt.find_first_not_of("0123456789ABCDEF") == std::string::npos) << salt;
    EXPECT_EQ(part.var(std::string(hdr::sequence)), "0");
    EXPECT_EQ(part.var(std::string(hdr::finished)), "1");
    auto parsed = phone_support::parse_salt(salt);
    ASSERT_TRUE(parsed);
    auto cipher = phone_support::base64_decode(part.body);
    ASSERT_TRUE(cipher) << part.body;
    auto plain =
        phone_support::aes_decrypt(phone_support::derive_key_iv(d.client->common_password(), *parsed), *cipher);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, kNoticeText);

    auto heard = d.client->wait_message([](const phone_message &m) { return m.event_name() == kEvent; });
    ASSERT_TRUE(heard) << "not received over UDP";
    EXPECT_TRUE(heard->encrypted);
    EXPECT_TRUE(heard->body_ok);
    EXPECT_EQ(heard->body, kNoticeText);
    EXPECT_EQ(heard->session(), d.client->session_id());
    EXPECT_FALSE(heard->has_header(hdr::response_uri)) << "the destination never crosses the wire";
    EXPECT_FALSE(heard->has_header(hdr::response_type));
    EXPECT_FALSE(heard->has_header(hdr::id));
  }

  cvtest::host_fixture host;
  desk alice;
  desk bob;
};

struct reload_case {
  const char *what;
  std::string conf;
  bool alice_told;
  bool bob_told;
};
void PrintTo(const reload_case &c, std::ostream *os) { *os << c.what; }

const reload_case kReloadCases[] = {
    {"unchanged file", std::string(kGeneral) + kAlice + kBob + kLines, false, false},
    {"only line settings changed",
     std::string(kGeneral) + kAlice + kBob + "[6001]\ntype=line\nsecret=new\n[6002]\ntype=line\nsecret=two\n", false,
     false},
    {"only a phone setting changed",
     std::string(kGeneral) + "[alice]\ntype=phone\nline=6001\npin=9999\n" + kBob + kLines, false, false},
    {"a line added to alice", std::string(kGeneral) + "[alice]\ntype=phone\nline=6001\nline=6011\n" + kBob + kLines,
     true, false},
    {"bob's line replaced", std::string(kGeneral) + kAlice + "[bob]\ntype=phone\nline=6003\n" + kLines, false, true},
    {"both phones' lines changed",
     std::string(kGeneral) + "[alice]\ntype=phone\nline=6002\n[bob]\ntype=phone\nline=6001\n" + kLines, true, true},
};

class ProvisioningReloadCases : public ProvisioningReload, public ::testing::WithParamInterface<reload_case> {};

TEST_P(ProvisioningReloadCases, NoticeGoesExactlyToThePhonesWhoseLinesChanged) {
  const reload_case &c = GetParam();
  reload_with(c.conf);
  auto parts = queued_to_phones();
  ASSERT_EQ(parts.size(), static_cast<size_t>(c.alice_told) + static_cast<size_t>(c.bob_told));
  for (const auto &p : parts) {
    const bool to_alice = p.var(std::string(hdr::session)) == alice.client->session_id();
    EXPECT_TRUE(to_alice ? c.alice_told : c.bob_told);
    expect_notice_for(p, to_alice ? alice : bob);
  }
  // Every notice went out over SIP to the phone's recorded address, without the variable that
  // named it.
  auto sent = cvtest::sent_msgs();
  ASSERT_EQ(sent.size(), parts.size());
  for (const auto &s : sent) {
    EXPECT_EQ(s.tech, "sip");
    EXPECT_TRUE(s.to == alice.location() || s.to == bob.location()) << s.to;
    EXPECT_FALSE(s.has_var(std::string(hdr::response_uri)));
  }
  // A second reload of the same file changes nothing more.
  cvtest::msg_records_clear();
  reload_with(c.conf);
  EXPECT_TRUE(queued_to_phones().empty());
}

INSTANTIATE_TEST_SUITE_P(Reloads, ProvisioningReloadCases, ::testing::ValuesIn(kReloadCases),
                         [](const ::testing::TestParamInfo<reload_case> &info) {
                           std::string name;
                           for (const char *p = info.param.what; *p; ++p) {
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST_F(ProvisioningReload, RemovedSectionIsToldAndItsLocationForgotten) {
  const std::string bob_session = bob.client->session_id();
  ASSERT_EQ(cvtest::db_entries(kUsersFamily).count("/MoraviPhoneUsers/bob"), 1u);
  const std::string alice_record = cvtest::db_entries(kUsersFamily)["/MoraviPhoneUsers/alice"];
  ASSERT_NE(alice_record, "");

  reload_with(std::string(kGeneral) + kAlice + kLines);
  auto parts = queued_to_phones();
  ASSERT_EQ(parts.size(), 1u);
  expect_notice_for(parts[0], bob);

  auto users = cvtest::db_entries(kUsersFamily);
  EXPECT_EQ(users.count("/MoraviPhoneUsers/bob"), 0u);
  EXPECT_EQ(users["/MoraviPhoneUsers/alice"], alice_record);
  EXPECT_NE(sessions_line(bob_session).find("Inactive:Yes"), std::string::npos) << sessions_line(bob_session);
  EXPECT_NE(sessions_line(alice.client->session_id()).find("Inactive:No"), std::string::npos);

  // The section coming back makes a new phone without a location: nobody to tell.
  cvtest::msg_records_clear();
  reload_with(std::string(kGeneral) + kAlice + kBob + kLines);
  EXPECT_TRUE(queued_to_phones().empty());
  EXPECT_EQ(cvtest::db_entries(kUsersFamily).count("/MoraviPhoneUsers/bob"), 0u);
}

// The host's SIP driver rereading its file runs the phones again over the same module file: no
// phone's lines change, nobody is told.
TEST_F(ProvisioningReload, HostFileReloadWithoutLineChangesTellsNobody) {
  host.write_config("sip.conf", std::string("[general]\nbindaddr=127.0.0.1\nbindport=0\ncontext=") + kContext +
                                    "\n[6001]\ncontext=sales\n");
  ASSERT_EQ(cvtest::config_module_load_file("chan_corvsip", "sip.conf"), 0);
  ASSERT_TRUE(cvtest::wait_msg_idle(kWaitMs));
  EXPECT_TRUE(queued_to_phones().empty());
}

}  // namespace
