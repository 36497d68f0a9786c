// Visual voicemail and presence changed by a phone over UDP with the corvane program: encrypted
// CorvaneRequests mark, move, forward and remove messages and keep presence options and the
// presence; the host's own CLI shows what its voicemail store and presence provider then hold.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_certs.h"
#include "corvane_process.h"
#include "e2e_fixture.h"
#include "phone_client.h"

namespace {

using phone_support::phone_client;

// One long scenario runs against one host, and its steps build on each other: message numbers and
// the presence option id used late in the test result from the steps before. Changes go in through
// ask(), which wraps a document from xml() or json() with alice's credentials and returns the
// unframed answer. What they did is then read through cli(), with listed() reducing a mailbox
// listing to short strings. Inserting or reordering a step can therefore shift the ids that later
// steps name.
constexpr const char *kContext = "tova_message_context";
constexpr const char *kHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n";
constexpr const char *kTail = "\r\n\r\n";

// "Folder-number:caller id" of every line of "voicemail show mailbox".
std::vector<std::string> listed(const std::string &show) {
  std::vector<std::string> out;
  std::istringstream lines(show);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string folder, number, date, time, seconds, callerid;
    // Lines with fewer than six words are skipped. Only the first word of the caller id is kept,
    // which is enough for the one-letter ids deposited here: folder INBOX, number 2 and caller c
    // give "INBOX-2:c".
    if (words >> folder >> number >> date >> time >> seconds >> callerid)
      out.push_back(folder + "-" + number + ":" + callerid);
  }
  return out;
}

class PhoneApiOpsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_corvane_conf({"res_moravi_phone.so"});
    // Only alice connects as a phone. Bob's line is there so that its mailbox can receive the
    // forwarded message.
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\nregistration_address=127.0.0.1\n"
                       "[alice]\ntype=phone\nline=6001\npin=1234\n"
                       "[bob]\ntype=phone\nline=6002\npin=9876\n"
                       "[6001]\ntype=line\nmailbox=6001@default\n"
                       "[6002]\ntype=line\nmailbox=6002@default\n");
    host_.write_config("voicemail.conf", "[general]\n[default]\n6001 => 1\n6002 => 2\n");
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    port_ = host_.write_sip_conf(kContext);
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(host_));
  }
  void TearDown() override { e2e::stop_cleanly(host_); }
  std::string cli(const std::string &command) { return e2e::checked_exec(host_, command); }
  // The answer document of one request of alice's, checked to parse in its format.
  std::string ask(phone_client &phone, const std::string &document) {
    // The credentials form a line of their own, ended by CRLF, in front of the document.
    auto reply =
        phone.request(phone_support::make_api_request("X-Moravi-AppServer-Digest-Auth=alice:1234\r\n" + document));
    if (!reply) {
      ADD_FAILURE() << "no answer to " << document << host_.output();
      return "";
    }
    EXPECT_TRUE(reply->encrypted);
    const std::string &body = reply->body;
    const std::string header = kHeader, tail = kTail;
    // The size is checked first because the header ends with the same bytes as the tail, and
    // because a body shorter than the tail would make the start position wrap round. compare()
    // returns non-zero when the texts differ.
    if (body.size() < header.size() + tail.size() || body.compare(0, header.size(), header) ||
        body.compare(body.size() - tail.size(), tail.size(), tail)) {
      ADD_FAILURE() << "not an answer: " << body;
      return "";
    }
    std::string doc = body.substr(header.size(), body.size() - header.size() - tail.size());
    // The first character of the request decides which parser checks the answer: '{' means JSON,
    // anything else XML. A failed parse is recorded but the document is still returned, so the
    // caller's comparison shows it as well.
    EXPECT_TRUE(document[0] == '{' ? e2e::json_parses(doc) : e2e::xml_parses(doc)) << doc;
    return doc;
  }
  // The parameters are pasted in as they are, without escaping, so callers must pass well-formed
  // elements; an empty string stands for no parameters.
  static std::string xml(const std::string &method, const std::string &params) {
    return "<request method=\"kestrelux.users." + method + "\"><parameters>" + params + "</parameters></request>";
  }
  // Here the parameters must be a complete JSON value, so a call without any passes "{}" and not
  // an empty string.
  static std::string json(const std::string &method, const std::string &params) {
    return "{\"request\": {\"method\": \"kestrelux.users." + method + "\", \"parameters\": " + params + "}}";
  }

  e2e::corvane_process host_;
  int port_ = 0;
};

TEST_F(PhoneApiOpsE2E, APhoneKeepsItsVoicemailAndPresence) {
  // Numbers count from 0 in each folder: a, b and c become INBOX-0 to INBOX-2, and d becomes
  // Old-0.
  for (const char *m : {"INBOX 1 a", "INBOX 2 b", "INBOX 3 c", "Old 4 d"})
    cli(std::string("voicemail deposit 6001@default ") + m);
  const phone_support::key_and_cert &cert = phone_support::test_certs().rsa_phone;
  phone_client phone("127.0.0.1", static_cast<uint16_t>(port_), {cert.cert_pem, cert.key_pem});
  auto hs = phone.handshake();
  ASSERT_TRUE(hs.ok) << hs.error << host_.output();

  const std::string success = "<result>\r\n<success />\r\n</result>\r\n";
  // Marking a message as read moves it from INBOX to Old, where a lands behind d as Old-1. The
  // others are not renumbered, so b is still INBOX-1 for the next step.
  EXPECT_NE(std::string::npos, ask(phone, xml("voicemail.markRead",
                                              "<account_id>6001</account_id>"
                                              "<message_ids><id>INBOX-0</id></message_ids>"))
                                   .find(success));
  // Work was empty, so b becomes Work-0, and the answer pairs the new id with the old one.
  EXPECT_EQ(
      "{\"response\" : { \"method\" : \"kestrelux.users.voicemail.move\", \"result\" : { \"messages\" : { "
      "\"message\" : [  { \"id\" : \"Work-0\", \"old_id\" : \"INBOX-1\" }]}}}}",
      ask(phone, json("voicemail.move",
                      "{\"account_id\": \"6001\", \"folder_from\": \"INBOX\", "
                      "\"folder_to\": \"Work\", \"message_ids\": [\"INBOX-1\"]}")));
  // Forwarding copies: c stays in alice's mailbox as INBOX-2 and appears in bob's as INBOX-0.
  EXPECT_NE(std::string::npos, ask(phone, xml("voicemail.forward",
                                              "<account_from>6001</account_from><account_to>6002</account_to>"
                                              "<folder>INBOX</folder><message_ids><id>INBOX-2</id></message_ids>"))
                                   .find(success));
  // The folder parameter says inbox, but the message removed is d from Old: the id decides, and
  // its folder name matches without regard to case.
  EXPECT_EQ("{\"response\" : { \"method\" : \"kestrelux.users.voicemail.remove\", \"result\" : { \"success\" : {}}}}",
            ask(phone, json("voicemail.remove",
                            "{\"account_id\": \"6001\", \"folder\": \"inbox\", "
                            "\"message_ids\": [\"OLD-0\"]}")));
  // Removing Old-0 leaves a gap, so a keeps the number 1. The comparison also fixes the order of
  // the listing.
  EXPECT_EQ((std::vector<std::string>{"INBOX-2:c", "Old-1:a", "Work-0:b"}),
            listed(cli("voicemail show mailbox 6001@default")));
  EXPECT_EQ((std::vector<std::string>{"INBOX-0:c"}), listed(cli("voicemail show mailbox 6002@default")));

  // The id 7 is used literally by the steps that follow, so they depend on the number the module
  // hands out here.
  EXPECT_EQ(
      "<response method=\"kestrelux.users.presence.options.add\">\r\n<result>\r\n<presence_option id=\"7\"/>"
      "</result>\r\n</response>\r\n",
      ask(phone, xml("presence.options.add", "<presence>away</presence><sub_presence>lunch</sub_presence>")));
  EXPECT_NE(std::string::npos, ask(phone, xml("presence.options.update",
                                              "<presence>dnd</presence><sub_presence>focus</sub_presence>"
                                              "<presence_option_id>7</presence_option_id>"))
                                   .find(success));
  const std::string options = ask(phone, json("presence.options.getList", "{}"));
  // The leading comma requires another option before this one, and the closing brackets require it
  // to be the last. The values are those of the update, not away and lunch.
  EXPECT_NE(std::string::npos, options.find(",{ \"id\" : \"7\", \"presence\" : \"dnd\",  \"sub_presence\" : \"focus\", "
                                            "\"owner\" : \"user\" }]}}}}"))
      << options;
  EXPECT_EQ("{\"response\" : { \"method\" : \"kestrelux.users.presence.update\", \"result\" : { \"success\" : {}}}}",
            ask(phone, json("presence.update", "{\"presence_option_id\": \"7\", \"message\": \"back at 3\"}")));
  // The phone named no line in its update; the provider holds the presence under 6001, alice's
  // line, with the values of option 7 and the message.
  EXPECT_EQ("dnd,focus,back at 3\n", cli("dialplan read PRESENCE_STATE(CustomPresence:6001)"));
  EXPECT_EQ(
      "<response method=\"kestrelux.users.presence.getInfo\">\r\n<result>\r\n"
      "<presence id=\"7\" presence=\"dnd\" sub_presence=\"focus\" message=\"back at 3\" /></result>\r\n"
      "</response>\r\n",
      ask(phone, xml("presence.getInfo", "")));
  EXPECT_NE(std::string::npos,
            ask(phone, xml("presence.options.remove", "<presence_option_id>7</presence_option_id>")).find(success));
  // The quotes around 7 keep ids such as 17 or 70 from matching. An unanswered request would also
  // lack the text, but ask() has then already recorded a failure.
  EXPECT_EQ(std::string::npos, ask(phone, json("presence.options.getList", "{}")).find("\"id\" : \"7\""));
}

}  // namespace
