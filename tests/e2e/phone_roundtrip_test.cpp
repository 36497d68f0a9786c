// Phones talking to the corvane program over UDP on loopback: the handshake, encrypted requests
// of one and several parts, the session-timeout answer and the parts the module drops. One
// scenario is also played by sipp, a SIP tool that knows nothing of the phone library.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_process.h"
#include "e2e_fixture.h"
#include "phone_client.h"
#include "test_certs.h"

// The tests share one host, booted once for the suite, while those that need a phone make their
// own client and session. Silence cannot be awaited directly, so tests for dropped requests send
// them without waiting, then send a ping that must be answered, and finally search the client's
// collected messages for the dropped ids. This works because the requests carry ids chosen by the
// test. The last test needs no client and runs sipp as a child process against the same port.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using phone_support::phone_client;

constexpr const char *kContext = "tova_message_context";

class PhoneRoundtrip : public ::testing::Test {
 protected:
  // Runs once before the first test, so everything it creates lives in static members. The port
  // must be known before new_phone() is called.
  static void SetUpTestSuite() {
    phone_ = new phone_support::key_and_cert(phone_support::test_certs().factory.issue_rsa("e2e-phone"));
    host_ = new e2e::corvane_process();
    host_->write_corvane_conf({"res_moravi_phone.so"});
    host_->write_config("res_moravi_phone.conf",
                        std::string("[general]\nservice_discovery_enabled=no\nmessage_context=") + kContext + "\n");
    host_->write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    port_ = host_->write_sip_conf(kContext);
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(*host_));
  }
  static void TearDownTestSuite() {
    if (host_) {
      EXPECT_EQ(host_->stop(), 0) << host_->output();
    }
    delete host_;
    delete phone_;
    host_ = nullptr;
  }

  // The clients share the suite's certificate and differ at most in their MAC address. The
  // returned client has no session until its handshake.
  std::unique_ptr<phone_client> new_phone(const std::string &mac = "00AABBCCDDEE") {
    phone_support::phone_identity id{phone_->cert_pem, phone_->key_pem};
    id.mac = mac;
    return std::make_unique<phone_client>("127.0.0.1", static_cast<uint16_t>(port_), id);
  }
  // After a failed handshake the client is still returned: the failure is recorded here and the
  // test goes on with it.
  std::unique_ptr<phone_client> phone_with_session() {
    auto p = new_phone();
    auto hs = p->handshake();
    EXPECT_TRUE(hs.ok) << hs.error << host_->output();
    return p;
  }
  // A ping that must be answered: everything the module read before it has been handled.
  static void expect_ping_answered(phone_client &p) {
    // A fatal failure leaves just this helper, so the calling test continues with its next check.
    auto reply = p.request(phone_support::make_ping());
    ASSERT_TRUE(reply) << host_->output();
    EXPECT_EQ(reply->response_type(), "PingResponse");
  }
  // A false result proves something only after expect_ping_answered(); before that an answer might
  // still be on its way.
  static bool any_message_with_id(const phone_client &p, const std::string &id) {
    for (const auto &m : p.messages()) {
      if (m.id == id) return true;
    }
    return false;
  }

  static phone_support::key_and_cert *phone_;
  static e2e::corvane_process *host_;
  static int port_;
};

phone_support::key_and_cert *PhoneRoundtrip::phone_ = nullptr;
e2e::corvane_process *PhoneRoundtrip::host_ = nullptr;
int PhoneRoundtrip::port_ = 0;

TEST_F(PhoneRoundtrip, HandshakeThenEncryptedPingDecryptsToEmptyBody) {
  auto p = new_phone();
  auto hs = p->handshake();
  ASSERT_TRUE(hs.ok) << hs.error << host_->output();
  ASSERT_TRUE(hs.reply);
  EXPECT_EQ(hs.reply->body.size(), 572u);
  EXPECT_EQ(hs.reply->header("X-Moravi-AppServer-Token-Auth-Requirements"), "user");
  EXPECT_EQ(p->common_password().size(), 40u);

  // The test sets its own id to show that the answer carries the id of the request.
  auto req = phone_support::make_ping();
  req.id = "ping-e2e-1";
  auto reply = p->request(req);
  ASSERT_TRUE(reply) << host_->output();
  EXPECT_TRUE(reply->encrypted);
  EXPECT_TRUE(reply->body_ok);
  EXPECT_EQ(reply->body, "empty body");
  EXPECT_EQ(reply->response_type(), "PingResponse");
  EXPECT_EQ(reply->id, "ping-e2e-1");
  EXPECT_EQ(reply->session(), p->session_id());
}

TEST_F(PhoneRoundtrip, MultiPartRequestSentOutOfOrderIsAnswered) {
  auto p = phone_with_session();
  auto req = phone_support::make_ping();
  // The part numbers count from 0, so the last part goes out first and the middle one last. The
  // module has to keep what it has until the set is complete, and then put it in order.
  req.body = std::string(3000, 'b');
  req.parts = 3;
  req.send_order = {2, 0, 1};
  auto reply = p->request(req);
  ASSERT_TRUE(reply) << host_->output();
  EXPECT_EQ(reply->response_type(), "PingResponse");
  EXPECT_EQ(reply->body, "empty body");
}

TEST_F(PhoneRoundtrip, TypeIsMatchedWithoutRegardToCaseAndUnknownTypesGetNoReply) {
  auto p = phone_with_session();
  // The answer's type comes back in its usual spelling, not in that of the request.
  auto lower = phone_support::make_ping();
  lower.type = "pingrequest";
  auto reply = p->request(lower);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response_type(), "PingResponse");

  auto unknown = phone_support::make_ping();
  unknown.type = "FooRequest";
  unknown.id = "foo-1";
  p->send(unknown);
  expect_ping_answered(*p);
  EXPECT_FALSE(any_message_with_id(*p, "foo-1"));
  // The log line shows that the request did arrive and was turned away for its type; a datagram
  // lost on the way would also have left no answer.
  EXPECT_TRUE(host_->wait_for_log("Unknown phone request type FooRequest")) << host_->output();
}

TEST_F(PhoneRoundtrip, UnknownSessionGetsThePlainTimeoutAnswerOnlyForAnsweredTypes) {
  // The client still needs a real session, because the ping that closes the test is sent in it;
  // the made-up session id is set on single requests.
  auto p = phone_with_session();
  auto ping = phone_support::make_ping();
  ping.encrypt = false;
  ping.session_override = "no-such-session";
  ping.id = "timeout-ping";
  auto answer = p->request(ping);
  ASSERT_TRUE(answer) << host_->output();
  EXPECT_FALSE(answer->encrypted);
  EXPECT_EQ(answer->error_id(), -398);
  EXPECT_EQ(answer->body, "Session Timeout");
  EXPECT_EQ(answer->response_type(), "PingResponse");
  EXPECT_EQ(answer->session(), "no-such-session");

  // These two differ from the ping above in type and id alone, so it is the type that decides
  // whether an unknown session is answered or ignored.
  for (const char *type : {"ConfigRequest", "VerifyRequest"}) {
    auto req = phone_support::make_ping();
    req.type = type;
    req.encrypt = false;
    req.session_override = "no-such-session";
    req.id = std::string("dropped-") + type;
    p->send(req);
  }
  expect_ping_answered(*p);
  EXPECT_FALSE(any_message_with_id(*p, "dropped-ConfigRequest"));
  EXPECT_FALSE(any_message_with_id(*p, "dropped-VerifyRequest"));
}

TEST_F(PhoneRoundtrip, DroppedPartsGetNoAnswer) {
  auto p = phone_with_session();
  auto plain_api = phone_support::make_api_request("<request/>");
  plain_api.encrypt = false;
  plain_api.id = "plain-api";
  p->send(plain_api);

  // The client's own MAC header is switched off so that the malformed one takes its place. The
  // request is otherwise an ordinary encrypted ping.
  auto bad_mac = phone_support::make_ping();
  bad_mac.id = "bad-mac";
  bad_mac.with_mac = false;
  bad_mac.headers.push_back({"X-Moravi-AppServer-MACAddress", "00AA;auth_flags=0"});
  p->send(bad_mac);

  auto no_contact = phone_support::make_ping();
  no_contact.id = "no-contact";
  no_contact.with_contact = false;
  no_contact.encrypt = false;
  p->send(no_contact);  // answered with the timeout: a ping with a response URI

  expect_ping_answered(*p);
  EXPECT_FALSE(any_message_with_id(*p, "plain-api"));
  EXPECT_FALSE(any_message_with_id(*p, "bad-mac"));
  // This ping went out before the one just answered, so its reply is already due and a short wait
  // is enough.
  auto timeout = p->wait_reply("no-contact", 100ms);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->error_id(), -398);
}

// A MAC address header sent without a value is a MAC address that differs from the session's:
// the request is refused with the timeout answer, while the same request with the session's own
// MAC address in other letters is served.
TEST_F(PhoneRoundtrip, AnEmptyMacHeaderDoesNotMatchTheSessionsMac) {
  auto p = phone_with_session();
  const std::pair<const char *, const char *> cases[] = {{"", "empty-mac"}, {"00aabbccddee", "lower-mac"}};
  for (const auto &[mac, id] : cases) {
    auto ping = phone_support::make_ping();
    ping.id = id;
    ping.with_mac = false;
    ping.headers.push_back({"X-Moravi-AppServer-MACAddress", mac});
    auto answer = p->request(ping);
    ASSERT_TRUE(answer) << id << host_->output();
    EXPECT_EQ(answer->response_type(), "PingResponse") << id;
    EXPECT_EQ(answer->error_id(), *mac ? 0 : -398) << id;
    EXPECT_EQ(answer->body, *mac ? "empty body" : "Session Timeout") << id;
  }
}

TEST_F(PhoneRoundtrip, SippPingWithUnknownSessionGetsTheTimeoutAnswer) {
  const std::string scenario = std::string(MORAVI_SOURCE_DIR) + "/tests/e2e/sipp/ping_unknown_session.xml";
  const std::string answer = std::string(MORAVI_SOURCE_DIR) + "/tests/e2e/sipp/answer_timeout.xml";
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  // The module's answer arrives as a request outside sipp's own call, so a second scenario, given
  // with -oocsf, handles it. sipp stops after one call and gives up with an error after 20
  // seconds, which is sooner than the 30 seconds allowed below, so it normally reports a missing
  // answer itself.
  std::vector<std::string> args = {"sipp",    target, "-sf",       scenario, "-oocsf",
                                   answer,    "-i",   "127.0.0.1", "-p",     std::to_string(e2e::free_udp_port()),
                                   "-m",      "1",    "-timeout",  "20s",    "-timeout_error",
                                   "-nostdin"};
  // The array holds pointers into the strings of args, so args must stay unchanged until the
  // process is started. The null pointer marks the end.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks sipp up in PATH and returns an error number directly, 0 meaning success.
  ASSERT_EQ(posix_spawnp(&pid, "sipp", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while sipp is still running, so the loop can watch the
  // deadline between polls.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    kill(pid, SIGKILL);
    // The second, blocking wait collects the killed process so that no zombie remains.
    waitpid(pid, &status, 0);
    FAIL() << "sipp did not finish";
  }
  // The exit code has a meaning only if the process ended by itself and not by a signal, so this
  // is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << host_->output();
}

}  // namespace
