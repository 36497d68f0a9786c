// The phone API over UDP with the corvane program: messages recorded through the host's CLI are
// listed by an encrypted CorvaneRequest in XML and in JSON, and a request that names another
// phone's line or a wrong PIN is refused in the document.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "test_certs.h"
#include "corvane_process.h"
#include "e2e_fixture.h"
#include "phone_client.h"

namespace {

using phone_support::phone_client;

// Every test gets its own host: SetUp writes the configuration, takes the SIP port from it and
// boots, and TearDown stops the host again. The test then puts a message into the mailbox through
// the CLI and reads back the date the host gave it, since that value cannot be known beforehand.
// After one handshake its requests go through ask(), which checks the transport side of the
// answer, cuts off the framing and hands back the bare document. The expectations therefore
// compare whole documents, down to spaces and line ends.
constexpr const char *kContext = "tova_message_context";
constexpr const char *kHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n";

class PhoneApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_corvane_conf({"res_moravi_phone.so"});
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\nconfig_auth=pin\n"
                       "[alice]\ntype=phone\nline=6001\npin=1234\n[6001]\ntype=line\nmailbox=6001@default\n"
                       "[bob]\ntype=phone\nline=6002\n[6002]\ntype=line\nmailbox=6002@default\n");
    host_.write_config("voicemail.conf", "[general]\n[default]\n6001 => 1234,Alice\n6002 => 1,Bob\n");
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    port_ = host_.write_sip_conf(kContext);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no phone talks to a host
    // that did not boot. TearDown still runs.
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(host_));
  }
  void TearDown() override { e2e::stop_cleanly(host_); }
  // The document of an answer to alice's request, checked to have come encrypted and framed.
  std::string ask(phone_client &p, const std::string &pin, const std::string &document) {
    // The PIN goes with each call and is not tied to the session, so one phone can send a right
    // and a wrong PIN without a new handshake.
    auto reply = p.request(phone_support::make_api_call("alice", pin, document));
    // ASSERT macros need a function that returns void, so failures are recorded with ADD_FAILURE
    // and an empty document is returned.
    if (!reply) {
      ADD_FAILURE() << "no answer" << host_.output();
      return "";
    }
    EXPECT_EQ("CorvaneResponse", reply->response_type());
    // This holds for refused requests too: a wrong PIN shows up in the document, while the message
    // itself still reports error 0.
    EXPECT_EQ(0, reply->error_id());
    EXPECT_TRUE(reply->encrypted && reply->body_ok);
    const std::string &b = reply->body;
    const std::string header = kHeader;
    // The order of these checks matters. The header already ends in the same four bytes as the
    // tail, so a body holding just the 50-byte header would pass both text checks; the size check
    // demands at least 54. It also stops substr from being reached with a body shorter than four
    // bytes, where the start position would wrap round and throw.
    if (b.compare(0, header.size(), header) != 0 || b.size() < header.size() + 4 ||
        b.substr(b.size() - 4) != "\r\n\r\n") {
      ADD_FAILURE() << "not framed: " << b;
      return "";
    }
    return b.substr(header.size(), b.size() - header.size() - 4);
  }
  // The date the host recorded for the first message of the mailbox: the listing's third and
  // fourth words (folder, number, day, time, length, caller id).
  std::string recorded_date() {
    // With no message listed the words stay empty and the result is a single space, which the
    // caller's check for 19 characters catches.
    std::istringstream listing(host_.exec("voicemail show mailbox 6001@default").output);
    std::string folder, number, day, time;
    listing >> folder >> number >> day >> time;
    return day + " " + time;
  }

  e2e::corvane_process host_;
  int port_ = 0;
};

TEST_F(PhoneApiE2E, APhoneListsItsVoicemail) {
  ASSERT_EQ(0, host_.exec("voicemail deposit 6001@default INBOX 12 \"Alice\" <1234>").status) << host_.output();
  const std::string date = recorded_date();
  ASSERT_EQ(19u, date.size());
  phone_client p("127.0.0.1", static_cast<uint16_t>(port_),
                 {phone_support::test_certs().rsa_phone.cert_pem, phone_support::test_certs().rsa_phone.key_pem});
  ASSERT_TRUE(p.handshake().ok) << host_.output();

  const std::string folders = ask(p, "1234",
                                  "<request method=\"kestrelux.users.voicemail.getFolderList\">\n  <parameters>\n"
                                  "    <account_id>6001</account_id>\n  </parameters>\n</request>\n");
  EXPECT_EQ(
      "<response method=\"kestrelux.users.voicemail.getFolderList\">\r\n<result>\r\n<folders>\r\n"
      "<folder name=\"INBOX\" count=\"1\"/>\r\n<folder name=\"Work\" count=\"0\"/>\r\n"
      "<folder name=\"Family\" count=\"0\"/>\r\n<folder name=\"Friends\" count=\"0\"/>\r\n"
      "</folders>\r\n</result>\r\n</response>\r\n",
      folders);
  EXPECT_TRUE(e2e::xml_parses(folders));

  // The JSON answer passes the same framing check in ask(), so it too comes under the
  // application/xml header.
  const std::string list = ask(p, "1234",
                               "{\"request\": {\"method\": \"kestrelux.users.voicemail.getList\", "
                               "\"parameters\": {\"account_id\": \"6001\", \"folder\": \"INBOX\"}}}");
  // The first message has number 0, hence INBOX-0, and 12 is the duration given to the deposit
  // command. Numbers are written as JSON strings, and the quotes in the caller id are escaped.
  EXPECT_EQ(
      "{\"response\" : { \"method\" : \"kestrelux.users.voicemail.getList\", \"result\" : { "
      "\"messages\" : { \"folder\" : \"INBOX\", \"page_number\" : \"1\", \"total_pages\" : \"1\", "
      "\"items_per_page\" : \"50\", \"total_items\" : \"1\", \"message\" : [ "
      "{ \"id\" : \"INBOX-0\", \"caller_id\" : \"\\\"Alice\\\" <1234>\", \"caller_id_number\" : \"1234\", "
      "\"caller_id_name\" : \"Alice\", \"date\" : \"" +
          date + "\", \"duration\" : \"12\", \"read\" : \"No\"}]}}}}",
      list);
  EXPECT_TRUE(e2e::json_parses(list));

  // After a failed login the answer gives "NA" in place of the requested method; the permission
  // error below names the method.
  EXPECT_EQ(
      "<response method=\"NA\">\r\n<errors>\r\n<error code=\"99999\" message=\"Authentication failed for "
      "this request.\" />\r\n</errors>\r\n</response>\r\n",
      ask(p, "7391", "<request method=\"kestrelux.users.voicemail.getFolderList\"><parameters/></request>"));
  EXPECT_EQ(
      "<response method=\"kestrelux.users.voicemail.getFolderList\">\r\n<errors>\r\n<error code=\"27168\" "
      "message=\"Your account is not permitted to run this action.\" />\r\n</errors>\r\n</response>\r\n",
      ask(p, "1234",
          "<request method=\"kestrelux.users.voicemail.getFolderList\"><parameters>"
          "<account_id>6002</account_id></parameters></request>"));
  // 7391 appears in no configuration file or message, so a hit can only stem from the refused
  // request. 1234 would not do, as it is also the caller's number.
  EXPECT_EQ(std::string::npos, host_.output().find("7391")) << "a PIN reached the log";
}

// How often `needle` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Another phone guesses alice's PIN from its own session: the guesses are held back, and so is a
// fresh session of the guesser, yet alice's own phone, which has proven its PIN in its session,
// is never refused. Every refused check is logged as a failed one beside the refusal.
TEST_F(PhoneApiE2E, AGuesserLocksOutItselfAndNotThePhone) {
  const auto &cert = phone_support::test_certs().rsa_phone;
  phone_support::phone_identity guesser_id{cert.cert_pem, cert.key_pem};
  guesser_id.mac = "02DDDDDDDDDD";
  phone_client phone("127.0.0.1", static_cast<uint16_t>(port_), {cert.cert_pem, cert.key_pem});
  phone_client guesser("127.0.0.1", static_cast<uint16_t>(port_), guesser_id);
  ASSERT_TRUE(phone.handshake().ok) << host_.output();
  ASSERT_TRUE(guesser.handshake().ok) << host_.output();
  const std::string request =
      "<request method=\"kestrelux.users.voicemail.getFolderList\"><parameters>"
      "<account_id>6001</account_id></parameters></request>";
  const std::string failed =
      "<response method=\"NA\">\r\n<errors>\r\n<error code=\"99999\" message=\"Authentication failed for "
      "this request.\" />\r\n</errors>\r\n</response>\r\n";
  const std::string answer = ask(phone, "1234", request);
  ASSERT_NE(failed, answer);
  EXPECT_TRUE(e2e::xml_parses(failed));

  for (int n = 0; n < 8; ++n) EXPECT_EQ(failed, ask(guesser, "8642", request)) << n;
  EXPECT_EQ(answer, ask(phone, "1234", request)) << "the phone was locked out by another's guesses";

  phone_client again("127.0.0.1", static_cast<uint16_t>(port_), guesser_id);
  ASSERT_TRUE(again.handshake().ok) << host_.output();
  EXPECT_EQ(failed, ask(again, "1234", request)) << "a new session from the guesser's address got through";

  const std::string log = host_.output();
  EXPECT_EQ(3u, occurrences(log, "Refused a credential check for phone 'alice' from 127.0.0.1:")) << log;
  EXPECT_EQ(9u, occurrences(log, "Authentication failed for user credentials: alice\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("8642")) << "a PIN reached the log";
}

}  // namespace
