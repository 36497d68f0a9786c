// The phone client against a stand-in server on loopback: what it puts on the wire, how it
// answers and gathers what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <atomic>
#include <memory>

#include "cert_factory.h"
#include "fake_server.h"
#include "phone_cipher.h"
#include "phone_client.h"

namespace {

using namespace phone_support;
using namespace std::chrono_literals;

// Drives phone_client in the test process against a loopback server and checks both directions:
// the requests the server recorded, and the replies and answers the client produced. Each test
// installs a handler that builds reply datagrams addressed to the Contact of the incoming request,
// then runs a handshake, a request or a bare send. The certificate and key are made once and
// shared by the suite, while the server belongs to a single test, so its recorded traffic starts
// empty.
const std::string kPassword(40, '\x11');
constexpr std::string_view kMac = "00AABBCCDDEE";

std::string contact_target(const sip_message &m) {
  auto hp = sip_uri_host_port(m.header_or_empty("Contact"));
  // A Contact that does not parse gives an empty target instead of dereferencing an empty optional
  // inside the handler.
  return hp ? hp->first + ":" + std::to_string(hp->second) : std::string();
}

class PhoneClient : public ::testing::Test {
 protected:
  // RSA key generation is slow, so one authority and one identity serve the whole suite. Tests
  // must treat them as read-only; identity() hands out copies of the PEM texts.
  static void SetUpTestSuite() {
    certs_ = new cert_factory("Client Test CA", 1024);
    me_ = new key_and_cert(certs_->issue_rsa("phone-1", 1024));
  }
  static void TearDownTestSuite() {
    delete me_;
    delete certs_;
  }
  phone_identity identity() const { return {me_->cert_pem, me_->key_pem, std::string(kMac)}; }

  static cert_factory *certs_;
  static key_and_cert *me_;
  fake_server_test::server server_;
};
cert_factory *PhoneClient::certs_ = nullptr;
key_and_cert *PhoneClient::me_ = nullptr;

TEST_F(PhoneClient, HandshakeSendsCertificateAndUnwrapsCommonPassword) {
  std::string cert = me_->cert_pem;
  server_.set_handler([cert](const sip_message &req) -> std::vector<std::string> {
    // An empty list means the server sends no message of its own for this request.
    if (req.header_or_empty(hdr::request_type) != "Handshake") return {};
    fake_server_test::server::part_out p;
    p.headers = {{std::string(hdr::response_type), "HandshakeResponse"},
                 {std::string(hdr::session), "SESS-1"},
                 {std::string(hdr::password), *rsa_wrap_b64(cert, kPassword)},
                 {std::string(hdr::id), req.header_or_empty(hdr::id)}};
    p.body = "SERVER CERT";
    return {fake_server_test::server::message_to(contact_target(req), 1, p)};
  });
  phone_client phone("127.0.0.1", server_.port(), identity());
  handshake_result hs = phone.handshake();
  ASSERT_TRUE(hs.ok) << hs.error;
  EXPECT_EQ(phone.session_id(), "SESS-1");
  EXPECT_EQ(phone.common_password(), kPassword);
  EXPECT_EQ(hs.reply->body, "SERVER CERT");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const sip_message &r = reqs[0];
  std::string port = std::to_string(server_.port());
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "MESSAGE sip:proxy@127.0.0.1:" + port + " SIP/2.0");
  EXPECT_EQ(r.header("To"), "<sip:proxy@127.0.0.1:" + port + ">");
  EXPECT_EQ(r.header("Contact"), "<sip:00AABBCCDDEE@127.0.0.1:" + std::to_string(phone.local_port()) + ">");
  EXPECT_EQ(r.header(hdr::mac), std::string(kMac));
  EXPECT_TRUE(r.header("User-Agent")->starts_with("Moravi "));
  // Before the handshake there is no session to name and no password to derive a key from, and a
  // message in one piece needs no sequence number. The certificate therefore travels as a clear
  // body.
  EXPECT_FALSE(r.has_header(hdr::session));
  EXPECT_FALSE(r.has_header(hdr::salt));
  EXPECT_FALSE(r.has_header(hdr::sequence));
  EXPECT_EQ(r.body, cert);
}

// An encrypted request cut into three parts sent out of order, and a two-part encrypted reply.
TEST_F(PhoneClient, EncryptedMultiPartExchange) {
  const std::string reply_plain = std::string(900, 'r') + "!";
  // The counter is shared through a pointer so that copies of the handler count together; it is
  // atomic so that increments stay correct if the handler runs on another thread.
  auto seen = std::make_shared<std::atomic<int>>(0);
  server_.set_handler([seen, reply_plain](const sip_message &req) -> std::vector<std::string> {
    // Stays silent until the third part has arrived. Any of the three would do as the source of
    // the salt and ID below, because all carry the same values.
    if (++*seen < 3) return {};
    auto salt = *parse_salt(req.header_or_empty(hdr::salt));
    auto b64 = fake_server_test::stream_encrypt(fake_server_test::server_key(kPassword, salt),
                                                {reply_plain.substr(0, 900), reply_plain.substr(900)});
    std::vector<std::string> out;
    // The final part, number 1, goes out first, so the client has to hold it until part 0 arrives.
    // The CSeq numbers 11 and 10 differ, which keeps the two from looking like one retransmitted
    // message.
    for (int i : {1, 0}) {
      fake_server_test::server::part_out p;
      p.headers = {{std::string(hdr::response_type), "CorvaneResponse"},
                   {std::string(hdr::session), "SESS-1"},
                   {std::string(hdr::salt), salt_text(salt)},
                   {std::string(hdr::sequence), std::to_string(i)},
                   {std::string(hdr::id), req.header_or_empty(hdr::id)}};
      if (i == 1) p.headers.emplace_back(std::string(hdr::finished), "1");
      p.body = b64[static_cast<size_t>(i)];
      out.push_back(fake_server_test::server::message_to(contact_target(req), 10 + i, p));
    }
    return out;
  });
  phone_client phone("127.0.0.1", server_.port(), identity());
  phone.set_session("SESS-1", kPassword);
  phone_request req = make_api_request(std::string(1000, 'q') + "<end/>");
  req.secrets.emplace_back(std::string(hdr::password), "1234");
  req.parts = 3;
  // The last piece leaves first, so sequence numbers and the finished mark must follow a piece's
  // position in the body and not the order of sending.
  req.send_order = {2, 0, 1};
  auto reply = phone.request(req);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body_ok);
  EXPECT_EQ(reply->body, reply_plain);
  EXPECT_EQ(reply->parts.size(), 2u);

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The map sorts by sequence number, so the loop below joins the bodies as 0, 1, 2 although they
  // arrived as 2, 0, 1.
  std::map<int, sip_message> by_seq;
  for (const auto &r : reqs) by_seq[parse_sequence(r.header_or_empty(hdr::sequence))] = r;
  EXPECT_EQ(reqs[0].header(hdr::sequence), "2");
  std::string salt_hex = reqs[0].header_or_empty(hdr::salt);
  std::string joined;
  for (const auto &[seq, r] : by_seq) {
    EXPECT_EQ(r.header(hdr::salt), salt_hex);
    EXPECT_EQ(r.header(hdr::id), reqs[0].header(hdr::id));
    EXPECT_EQ(r.header(hdr::session), "SESS-1");
    EXPECT_EQ(r.header(hdr::request_type), "CorvaneRequest");
    // Only piece 2 is marked finished, even though it was the first on the wire.
    EXPECT_EQ(r.has_header(hdr::finished), seq == 2);
    joined += r.body;
  }
  auto key = fake_server_test::server_key(kPassword, *parse_salt(salt_hex));
  // Request pieces are slices of one base64 text, so they are joined before decoding. The reply
  // differs: there each part is base64 in its own right.
  EXPECT_EQ(aes_decrypt(key, *base64_decode(joined)), req.body);
  // The secret header is a separate ciphertext under the same key, complete in the first part
  // sent.
  EXPECT_EQ(aes_decrypt(key, *base64_decode(reqs[0].header_or_empty(hdr::password))), "1234");
}

TEST_F(PhoneClient, AnswersServerRetransmissionsButCountsThemOnce) {
  server_.set_handler([](const sip_message &req) -> std::vector<std::string> {
    fake_server_test::server::part_out p;
    p.headers = {{std::string(hdr::response_type), "PingResponse"},
                 {std::string(hdr::id), req.header_or_empty(hdr::id)},
                 {std::string(hdr::error_id), "-398"}};
    p.body = "Session Timeout";
    std::string d = fake_server_test::server::message_to(contact_target(req), 5, p);
    // The same datagram twice, CSeq included, stands for a server that did not see the first
    // answer.
    return {d, d};
  });
  phone_client phone("127.0.0.1", server_.port(), identity());
  phone.set_answer_code(202);
  phone_request ping = make_ping();
  // No session is set in this test, and an encrypted request would be refused before anything was
  // sent.
  ping.encrypt = false;
  auto reply = phone.request(ping);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error_id(), -398);
  EXPECT_EQ(reply->body, "Session Timeout");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_.responses().size() < 2 && std::chrono::steady_clock::now() < deadline) phone.pump_for(10ms);
  auto answers = server_.responses();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status_code, 202);
  EXPECT_EQ(answers[0].header("CSeq"), "5 MESSAGE");
  // Both copies were answered, yet only one message was recorded.
  EXPECT_EQ(phone.messages().size(), 1u);
}

TEST_F(PhoneClient, RetransmitsAnUnansweredPart) {
  // The first datagram is ignored, so the 202 below can only come from a repeat. That repeat adds
  // no second entry to sent(), and the dropped copy is not among the server's requests.
  server_.drop_first(1);
  phone_client phone("127.0.0.1", server_.port(), identity());
  phone_request ping = make_ping();
  ping.encrypt = false;
  phone.send(ping);
  ASSERT_EQ(phone.sent().size(), 1u);
  EXPECT_EQ(phone.sent()[0].response_code, 202);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(PhoneClient, RefusesWhatItCannotSend) {
  server_.drop_first(1000);
  phone_client phone("127.0.0.1", server_.port(), identity());
  EXPECT_THROW(phone.send(make_ping()), std::runtime_error);  // encrypted without a session
  // A short limit keeps the test quick, as nothing will be answered here.
  phone.set_sip_timeout(300ms);
  phone_request ping = make_ping();
  ping.encrypt = false;
  EXPECT_THROW(phone.send(ping), std::runtime_error);
  EXPECT_GE(phone.sent().size(), 1u);
  // A part that ran out of time stays in the record with code 0, meaning that no response came.
  EXPECT_EQ(phone.sent().back().response_code, 0);
}

}  // namespace
