// The manager interface of the corvane program with the module loaded: a manager client logs in
// over TCP, places and parks calls, and the phone whose peer parked a call is told its space by a
// SIP MESSAGE, while a phone of another maker is told nothing.
#include <gtest/gtest.h>
#include <jansson.h>
#include <libxml/parser.h>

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

using mantest::manager_client;

// Goes into manager.conf in SetUp and into each login below, so both sides agree.
constexpr const char *kSecret = "e2e-manager-secret";

// A phone's SIP socket on loopback that announces itself with a User-Agent.
class sip_phone {
 public:
  // Sends OPTIONS from sip:<user>@... and returns the host's answer.
  std::string announce(int server, const std::string &user, const std::string &agent) {
    std::string p = std::to_string(socket_.port()), s = std::to_string(server);
    // `user` is part of the branch and the Call-ID, which keeps the requests of two phones apart.
    // The From and Via ports are this socket's own.
    std::string req = "OPTIONS sip:host@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                      ";branch=z9hG4bK" + user + "\r\nFrom: <sip:" + user + "@127.0.0.1:" + p +
                      ">;tag=1\r\nTo: <sip:host@127.0.0.1:" + s + ">\r\nCall-ID: announce-" + user +
                      "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nUser-Agent: " + agent +
                      "\r\nContent-Length: 0\r\n\r\n";
    socket_.send(server, req);
    // The first datagram to arrive is taken as the answer, so announce() has to run before the
    // host has other reason to write to this phone.
    return receive(5000);
  }
  // The next datagram, or "" when none is there within `timeout_ms` (0: only what has arrived).
  std::string receive(int timeout_ms) { return socket_.receive(timeout_ms); }

 private:
  // One socket serves both the announcement and later notices, so a notice sent to the announced
  // address arrives here.
  phone_support::udp_peer socket_;
};

// Everything after the first blank line: "A: b\r\n\r\nxyz" gives "xyz". A message without a blank
// line gives an empty string.
std::string body_of(const std::string &sip) {
  size_t at = sip.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : sip.substr(at + 4);
}

// Each test gets a host of its own with the module, one SIP peer to call, a manager account and a
// parking lot. The configuration is written in full before the boot.
class ManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_corvane_conf({"res_moravi_phone.so"});
    // The name alice and the pin 1234 are the credentials the API calls in the second test
    // present.
    host_.write_config("res_moravi_phone.conf",
                       "[general]\nservice_discovery_enabled=no\n[alice]\ntype=phone\nline=6001\npin=1234\n"
                       "[6001]\ntype=line\n");
    host_.write_config("moravi_phones_ca.pem", phone_support::test_certs().factory.ca().cert_pem);
    // The extra text opens a section for peer 5555, the one originate() calls.
    sip_port_ = host_.write_sip_conf("tova_message_context", "[5555]\nhost=127.0.0.1\nport=5999\n");
    manager_port_ = e2e::free_tcp_port();
    host_.write_config("manager.conf",
                       "[general]\nenabled=yes\nbindaddr=127.0.0.1\nport=" + std::to_string(manager_port_) +
                           "\n[admin]\nsecret=" + kSecret + "\nread=all\nwrite=all\n");
    // Spaces 701 to 720 and the timeout of 45 come back in the expected XML. The first call parked
    // gets 701 and the next 702, which the tests rely on.
    host_.write_config("parking.conf", "[default]\nextension=700\nspaces=701-720\ntimeout=45\n");
    // A failed ASSERT inside the helper only leaves the helper; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(e2e::boot_with_module(host_));
  }
  // Runs after a failed test too, and also checks that the host exits with status 0.
  void TearDown() override { e2e::stop_cleanly(host_); }
  // Starts a call to peer 5555 and returns its channel name, such as SIP/5555-0000000a, cut from
  // the manager's answer. The name is empty when the answer does not match; EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  std::string originate(manager_client &c) {
    c.send("Action: Originate\r\nChannel: SIP/5555\r\nApplication: Wait\r\nData: 60\r\nAsync: true\r\n\r\n");
    std::string answer = c.block();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(answer, m, std::regex("Channel: (SIP/5555-[0-9a-f]{8})\r\n"))) << answer;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  e2e::corvane_process host_;
  int sip_port_ = 0;
  int manager_port_ = 0;
};

// Both phones announce themselves, then one call is parked in the name of each. The order matters:
// the other maker's call goes first, so a wrong notice to it would have been due before the right
// one.
TEST_F(ManagerE2E, TheParkersPhoneIsToldTheSpaceAndAnotherMakersIsNot) {
  sip_phone maker, other;
  // The user 1234 is what ties this phone to the Parker value SIP/1234-0000000a further down.
  ASSERT_EQ(0u, maker.announce(sip_port_, "1234", "Moravi DeskPhone 7/2.1").find("SIP/2.0 200 OK"));
  ASSERT_EQ(0u, other.announce(sip_port_, "4321", "Generic Softphone 1.0").find("SIP/2.0 200 OK"));

  manager_client c(manager_port_);
  ASSERT_TRUE(c.connected());
  // The greeting has to be read first, or it would be taken for the answer to the login.
  EXPECT_EQ("Corvane Manager/1.0.0\r\n", c.line());
  EXPECT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", c.login("admin", kSecret));

  std::string first = originate(c), second = originate(c);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(std::string::npos, host_.exec("core show channels").output.find(first));

  // `second` is parked first and so takes space 701, leaving 702 for `first`.
  c.send("Action: Park\r\nActionID: 1\r\nChannel: " + second + "\r\nParker: SIP/4321-0000000b\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nActionID: 1\r\nMessage: Park successful\r\n\r\n", c.block());
  // Reads the event block off the connection; left there, it would be mistaken for the answer to
  // the next action.
  EXPECT_NE(std::string::npos, c.block().find("Event: ParkedCall\r\nExten: 701\r\n"));
  c.send("Action: Park\r\nActionID: 2\r\nChannel: " + first + "\r\nParker: SIP/1234-0000000a\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nActionID: 2\r\nMessage: Park successful\r\n\r\n", c.block());
  std::string event = c.block();
  EXPECT_NE(std::string::npos, event.find("Exten: 702\r\nParkinglot: default\r\nChannel: " + first + "\r\n")) << event;
  EXPECT_NE(std::string::npos, event.find("From: SIP/1234-0000000a\r\n")) << event;

  std::string notice = maker.receive(5000);
  ASSERT_EQ(0u, notice.find("MESSAGE sip:1234@127.0.0.1:")) << notice;
  EXPECT_NE(std::string::npos, notice.find("\r\nX-Event-Name: moravi.parkingLot.parked\r\n")) << notice;
  // The exact text is compared, spaces included; parsing it afterwards shows that it is also valid
  // JSON.
  EXPECT_EQ("{ \"lotnumber\": \"702\" }", body_of(notice));
  json_error_t err;
  json_t *doc = json_loads(body_of(notice).c_str(), 0, &err);
  ASSERT_TRUE(doc) << err.text;
  // json_object_get() lends its result, so only `doc` itself is released.
  EXPECT_STREQ("702", json_string_value(json_object_get(doc, "lotnumber")));
  json_decref(doc);
  // The other maker's phone was sent nothing by the time the later notice arrived.
  EXPECT_EQ("", other.receive(0));

  c.send("Action: Logoff\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nMessage: Goodbye\r\n\r\n", c.block());
  EXPECT_TRUE(c.closed_by_server());
}

// The parked-call notices a phone client has received so far.
size_t parked_notices(const phone_support::phone_client &p) {
  // Filters on is_request and the event name, so other traffic with the phone does not count.
  size_t n = 0;
  for (const auto &m : p.received())
    if (m.is_request && m.header_or_empty("X-Event-Name") == "moravi.parkingLot.parked") ++n;
  return n;
}

// Parking the call in this phone's name brings exactly one notice. Asking for the lots, once in
// XML and once in JSON, must show the call and leave that count at one.
TEST_F(ManagerE2E, APhoneListsTheParkedCallInBothFormatsAndIsSentNoNotice) {
  const phone_support::key_and_cert &cert = phone_support::test_certs().rsa_phone;
  phone_support::phone_identity id{cert.cert_pem, cert.key_pem};
  id.mac = "02CCCCCCCCCC";  // its From user, and so its peer name
  phone_support::phone_client phone("127.0.0.1", static_cast<uint16_t>(sip_port_), id);
  ASSERT_TRUE(phone.handshake().ok) << host_.output();

  manager_client c(manager_port_);
  // Takes the greeting line off the connection so that login() reads its own answer.
  c.line();
  ASSERT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", c.login("admin", kSecret));
  const std::string call = originate(c);
  c.send("Action: Park\r\nChannel: " + call + "\r\nParker: SIP/02CCCCCCCCCC-0000000a\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nMessage: Park successful\r\n\r\n", c.block());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The predicate accepts no message, so wait_message() only passes the time in steps of 50 ms
  // while the loop condition recounts, for five seconds at most.
  while (parked_notices(phone) == 0 && std::chrono::steady_clock::now() < deadline)
    phone.wait_message([](const phone_support::phone_message &) { return false; }, std::chrono::milliseconds(50));
  // The notice must be in before the lists are requested, or a late one would look like an effect
  // of the listing.
  ASSERT_EQ(1u, parked_notices(phone));

  const std::string method = "kestrelux.users.parkingLots.getList";
  // Stops just before the duration value, which depends on timing; the check after it resumes at
  // lotnum.
  const std::string lot_xml =
      "<parking_lot account_id=\"default\" parking_lot_start=\"701\" "
      "parking_lot_stop=\"720\" timeout=\"45\">\r\n<parked_calls>\r\n"
      "<parked_call duration=\"";
  auto xml = phone.request(
      phone_support::make_api_call("alice", "1234", "<request method=\"" + method + "\"><parameters/></request>"));
  ASSERT_TRUE(xml) << host_.output();
  EXPECT_NE(std::string::npos, xml->body.find(lot_xml)) << xml->body;
  EXPECT_NE(std::string::npos, xml->body.find("lotnum=\"701\" from_caller_id_number=\"5555\" "
                                              "from_caller_id_name=\"5555\" current_call_id=\"" +
                                              call + "\"/>\r\n</parked_calls>\r\n</parking_lot>\r\n"))
      << xml->body;
  // The body carries its own header block, so the document starts after the blank line. The parse
  // below also leaves out the last four characters, as the JSON case does.
  const std::string xml_doc = xml->body.substr(xml->body.find("\r\n\r\n") + 4);
  // NONET keeps libxml2 off the network and the other two flags silence its messages. A malformed
  // document shows up as a null result.
  xmlDocPtr parsed = xmlReadMemory(xml_doc.data(), static_cast<int>(xml_doc.size() - 4), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_TRUE(parsed) << xml_doc;
  if (parsed) xmlFreeDoc(parsed);
  auto json = phone.request(phone_support::make_api_call(
      "alice", "1234", "{\"request\": {\"method\": \"" + method + "\", \"parameters\": {}}}"));
  ASSERT_TRUE(json) << host_.output();
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n";
  ASSERT_EQ(0u, json->body.find(header)) << json->body;
  // The header is 50 characters long, so a body of 500 gives the 446 characters from offset 50.
  const std::string doc = json->body.substr(header.size(), json->body.size() - header.size() - 4);
  json_error_t err;
  json_t *root = json_loads(doc.c_str(), 0, &err);
  ASSERT_TRUE(root) << err.text << "\n" << doc;
  // jansson returns null for a missing key and accepts a null object, so a wrong structure ends as
  // size 0 in the next check instead of a crash.
  json_t *lots = json_object_get(
      json_object_get(json_object_get(json_object_get(root, "response"), "result"), "parking_lots"), "parking_lot");
  ASSERT_EQ(1u, json_array_size(lots));
  json_t *lot = json_array_get(lots, 0);
  EXPECT_STREQ("default", json_string_value(json_object_get(lot, "account_id")));
  json_t *parked = json_object_get(json_object_get(lot, "parked_calls"), "parked_call");
  ASSERT_EQ(1u, json_array_size(parked));
  EXPECT_STREQ("701", json_string_value(json_object_get(json_array_get(parked, 0), "lotnum")));
  // The call id the phone sees is the channel name the manager client got from originate().
  EXPECT_STREQ(call.c_str(), json_string_value(json_object_get(json_array_get(parked, 0), "current_call_id")));
  // Releases the whole tree; the values fetched above were borrowed from it and are invalid from
  // here on.
  json_decref(root);
  EXPECT_EQ(1u, parked_notices(phone));  // listing the lots told the phone nothing new
}

}  // namespace
