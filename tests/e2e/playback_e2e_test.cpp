// Voicemail played to a phone by a call, over UDP with the corvane program: the phone asks to
// play a message, the host places the call that plays it, the phone skips forward with a SIP INFO
// key and is told its new position by SIP INFO; the manager interface shows the outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "test_certs.h"
#include "corvane_process.h"
#include "e2e_fixture.h"
#include "manager_client.h"
#include "phone_client.h"
#include "udp_peer.h"

namespace {

using phone_support::phone_client;

// The fixture starts the host and a scripted SIP phone on loopback, and its single test drives
// them through one playback from three sides: the phone's UDP socket, the command line and a
// manager connection. SetUp has to fix the ports first, because the configuration files name them
// and the host reads those files when it boots. The channel name found by wait_call ties the later
// steps together, since it selects both the channel to inspect and the manager events that count.
// The two wait helpers keep pumping the phone while they poll, so its side of the SIP traffic
// moves on in the same thread as the test.
constexpr const char *kSecret = "e2e-playback-secret";
// The reply body is itself a whole HTTP response, with status line and header, wrapped around the
// XML. The comparison is exact, so every line ending counts, including the three at the end.
constexpr const char *kPlaySuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n"
    "<response method=\"kestrelux.users.voicemail.play\">\r\n<result>\r\n<success />\r\n</result>\r\n"
    "</response>\r\n\r\n\r\n";

class PlaybackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = phone_support::test_certs().rsa_phone;
    sip_port_ = e2e::free_udp_port();
    phone_ = std::make_unique<phone_client>("127.0.0.1", static_cast<uint16_t>(sip_port_),
                                            phone_support::phone_identity{cert_.cert_pem, cert_.key_pem});
    // The phone's line 6001 is a SIP peer at the phone's own address; 7002 is a peer whose
    // address is learned.
    host_.write_config("sip.conf", "[general]\nbindaddr=127.0.0.1\nbindport=" + std::to_string(sip_port_) +
                                       "\ncontext=tova_message_context\n[6001]\nhost=127.0.0.1\nport=" +
                                       std::to_string(phone_->local_port()) + "\n[7002]\nhost=dynamic\n");
    manager_port_ = e2e::free_tcp_port();
    host_.write_config("manager.conf",
                       "[general]\nenabled=yes\nbindaddr=127.0.0.1\nport=" + std::to_string(manager_port_) +
                           "\n[admin]\nsecret=" + kSecret + "\nread=all\nwrite=all\n");
    host_.write_corvane_conf({"res_moravi_phone.so"});
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\nregistration_address=127.0.0.1\n"
                       "[alice]\ntype=phone\nline=6001\npin=1234\n[6001]\ntype=line\nmailbox=6001@default\n");
    host_.write_config("voicemail.conf", "[general]\n[default]\n6001 => 1\n");
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(host_));
  }
  void TearDown() override { e2e::stop_cleanly(host_); }
  std::string cli(const std::string &command) { return e2e::checked_exec(host_, command); }
  // The name of the live call to the phone's line, once the host has placed it.
  std::string wait_call() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::smatch m;
    const std::regex call("(SIP/6001-[0-9a-f]{8}) +Up +MoraviVoicemailPlayback\\(6001@default,Old,0\\)");
    while (std::chrono::steady_clock::now() < until) {
      const std::string list = cli("core show channels");
      if (std::regex_search(list, m, call)) return m[1].str();
      phone_->pump_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  // The first INFO the host sent the phone, once it has come.
  const phone_support::sip_message *wait_info() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      for (const phone_support::sip_message &m : phone_->received())
        if (m.is_request && m.method == "INFO") return &m;
      phone_->pump_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  // An INFO carrying `key` from sip:6001 at `port` (the phone's by default).
  std::string key_info(const std::string &key, int port = 0, const std::string &callid = "key-1") const {
    const std::string p = std::to_string(port ? port : phone_->local_port()), s = std::to_string(sip_port_);
    const std::string body = "Signal=" + key + "\r\nDuration=160\r\n";
    return "INFO sip:corvane@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" +
           callid + "\r\nFrom: <sip:6001@127.0.0.1:" + p + ">;tag=k1\r\nTo: <sip:corvane@127.0.0.1:" + s +
           ">\r\nCall-ID: " + callid + "@127.0.0.1\r\nCSeq: 1 INFO\r\nContent-Type: application/dtmf-relay\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // An OPTIONS from sip:<user> at `port` that names its User-Agent.
  std::string options(const std::string &user, int port, const std::string &agent) const {
    const std::string p = std::to_string(port), s = std::to_string(sip_port_);
    return "OPTIONS sip:corvane@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKo" +
           user + p + "\r\nFrom: <sip:" + user + "@127.0.0.1:" + p + ">;tag=o1\r\nTo: <sip:corvane@127.0.0.1:" + s +
           ">\r\nCall-ID: options-" + user + "-" + p + "\r\nCSeq: 1 OPTIONS\r\nUser-Agent: " + agent +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  std::string useragent(const std::string &peer) {
    return host_.exec("dialplan read SIPPEER(" + peer + ",useragent)").output;
  }

  phone_support::key_and_cert cert_;
  std::unique_ptr<phone_client> phone_;
  e2e::corvane_process host_;
  int sip_port_ = 0;
  int manager_port_ = 0;
};

TEST_F(PlaybackE2E, APhoneHearsAMessageAndIsToldWhereItSkipped) {
  // The first message in an empty INBOX has index 0, which is why the request below asks for
  // INBOX-0. Its length of 4 seconds decides how far the key skips.
  cli("voicemail deposit 6001@default INBOX 4 \"Bob\" <6002>");
  // The manager connection is opened and logged in before the call exists, so that the events of
  // the call arrive on it from the start. The greeting is read first, as it comes ahead of the
  // login response.
  mantest::manager_client events(manager_port_);
  ASSERT_EQ("Corvane Manager/1.0.0\r\n", events.line());
  ASSERT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", events.login("admin", kSecret));
  auto hs = phone_->handshake();
  ASSERT_TRUE(hs.ok) << hs.error << host_.output();

  auto reply = phone_->request(phone_support::make_api_request(
      "X-Moravi-AppServer-Digest-Auth=alice:1234\r\n<request method=\"kestrelux.users.voicemail.play\">"
      "<parameters><account_id>6001</account_id><message_id>INBOX-0</message_id></parameters></request>"));
  ASSERT_TRUE(reply) << host_.output();
  EXPECT_EQ(kPlaySuccess, reply->body);
  // The parser gets only the part from "<response" on, since the HTTP lines before it are not XML.
  EXPECT_TRUE(e2e::xml_parses(reply->body.substr(reply->body.find("<response"))));
  EXPECT_NE(std::string::npos, cli("voicemail show mailbox 6001@default").find("Old"));

  const std::string call = wait_call();
  ASSERT_FALSE(call.empty()) << cli("core show channels") << host_.output();
  EXPECT_NE(std::string::npos,
            cli("channel show " + call).find("  __SIPADDHEADER1=X-Event-Name:moravi.incomingCall.voicemail\n"));

  // "#" skips a fifth of the 4-second message, rounded down to whole seconds: 3 s (the least).
  phone_->send_raw(key_info("#"));
  const phone_support::sip_message *notice = wait_info();
  ASSERT_NE(nullptr, notice) << host_.output();
  EXPECT_EQ("sip:6001@127.0.0.1:" + std::to_string(phone_->local_port()), notice->request_uri);
  EXPECT_EQ("moravi.voicemail.play.location.change", notice->header_or_empty("X-Event-Name"));
  EXPECT_EQ("application/json", notice->header_or_empty("Content-Type"));
  EXPECT_EQ("{ 'location': 3 }", notice->body);
  bool key_answered = false;
  // Replies to other requests are in the same list, so the answer is picked by the key's Call-ID.
  // Nothing pumps the phone after wait_info, so the 200 must have come by the time the notice did;
  // with no reply the flag stays false.
  for (const phone_support::sip_message &m : phone_->received())
    if (!m.is_request && m.header_or_empty("Call-ID") == "key-1@127.0.0.1") key_answered = m.status_code == 200;
  EXPECT_TRUE(key_answered);

  // The rest of the message plays out, and the call reports its outcome.
  std::string status;
  // The 10000 limit applies to each block, not to the whole loop. An empty block ends the loop
  // with status still empty, and the check below then fails instead of hanging.
  for (std::string block = events.block(10000); !block.empty(); block = events.block(10000)) {
    // Variables are also set on other channels and for other purposes, so a block counts only when
    // it is a VarSet on this very call.
    if (block.find("Event: VarSet\r\n") == std::string::npos ||
        block.find("Channel: " + call + "\r\n") == std::string::npos)
      continue;
    if (block.find("Variable: VOICEMAIL_PLAYBACKSTATUS\r\n") != std::string::npos) {
      status = block;
      break;
    }
  }
  EXPECT_NE(std::string::npos, status.find("Value: SUCCESS\r\n")) << status;
}

// Another sender that names the phone's line in its From user moves nothing: the line keeps the
// address sip.conf gives it, its User-Agent is heard from that address only, the other sender's
// key reaches no call, and the phone's own key skips and is answered with its position. Names
// whose address is not fixed are still learned from their requests.
TEST_F(PlaybackE2E, AnotherSenderNamingThePhonesLineRepointsNothing) {
  cli("voicemail deposit 6001@default INBOX 4 \"Bob\" <6002>");
  ASSERT_TRUE(phone_->handshake().ok) << host_.output();
  phone_->send_raw(options("6001", phone_->local_port(), "Moravi M500 1.0.0"));
  phone_->pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ("Moravi M500 1.0.0\n", useragent("6001"));

  phone_support::udp_peer other;
  other.send(sip_port_, options("6001", other.port(), "Moravi Evil 9.9"));
  EXPECT_EQ(0u, other.receive().find("SIP/2.0 200 OK"));
  EXPECT_EQ("Moravi M500 1.0.0\n", useragent("6001"));

  auto reply = phone_->request(phone_support::make_api_request(
      "X-Moravi-AppServer-Digest-Auth=alice:1234\r\n<request method=\"kestrelux.users.voicemail.play\">"
      "<parameters><account_id>6001</account_id><message_id>INBOX-0</message_id></parameters></request>"));
  ASSERT_TRUE(reply) << host_.output();
  EXPECT_EQ(kPlaySuccess, reply->body);
  ASSERT_FALSE(wait_call().empty()) << cli("core show channels") << host_.output();

  other.send(sip_port_, key_info("#", other.port(), "evil-key"));
  EXPECT_EQ(0u, other.receive().find("SIP/2.0 481 ")) << "no call of that address takes the key";
  phone_->send_raw(key_info("#"));
  const phone_support::sip_message *notice = wait_info();
  ASSERT_NE(nullptr, notice) << host_.output();
  EXPECT_EQ("sip:6001@127.0.0.1:" + std::to_string(phone_->local_port()), notice->request_uri);
  EXPECT_EQ("{ 'location': 3 }", notice->body);
  EXPECT_EQ("", other.receive(0));

  other.send(sip_port_, options("7002", other.port(), "Roaming 1"));
  EXPECT_EQ(0u, other.receive().find("SIP/2.0 200 OK"));
  other.send(sip_port_, options("7003", other.port(), "Roaming 2"));
  EXPECT_EQ(0u, other.receive().find("SIP/2.0 200 OK"));
  EXPECT_EQ("Roaming 1\n", useragent("7002"));
  EXPECT_EQ("Roaming 2\n", useragent("7003"));
}

}  // namespace
