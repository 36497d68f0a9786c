// The parking-lot method: its documents byte for byte in both formats (and accepted by real
// parsers), from the host's own parking and from manager answers a test controls.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "corvane/manager.h"
#include "corvane_testing_manager.h"
#include "corvane_testing_msg.h"

namespace {

using namespace api_test;

// Asks for alice's parking lots in XML and in JSON and compares whole replies with text put
// together by small string builders. The first fixture runs against lots set in parking.conf and a
// call that is really parked. The second takes the host's two listing actions away after set-up,
// and answer_with puts in handlers that replay blocks from two global lists. In both, the state
// must be in place before expect_documents is called, since that sends the requests.
constexpr const char *kMethod = "kestrelux.users.parkingLots.getList";
const std::string kXmlRequest = std::string("<request method=\"") + kMethod + "\"><parameters/></request>";
const std::string kJsonRequest = std::string("{\"request\": {\"method\": \"") + kMethod + "\", \"parameters\": {}}}";
const std::string kXmlOpen = std::string("<response method=\"") + kMethod + "\">\r\n<result>\r\n<parking_lots>\r\n";
const std::string kXmlClose = "</parking_lots>\r\n</result>\r\n</response>\r\n";
const std::string kJsonOpen = std::string("{\"response\" : { \"method\" : \"") + kMethod +
                              "\", \"result\" : { \"parking_lots\" : { \"parking_lot\" : [";
// Closes what kJsonOpen leaves open: the parking_lot array, then parking_lots, result, response
// and the outer object, so one bracket and four braces.
const std::string kJsonClose = "]}}}}";

// Pass the xml_call rows joined as they are; an empty string gives a parked_calls element with no
// rows, which is still expected for a lot without calls.
std::string xml_lot(const std::string &name, const std::string &start, const std::string &stop,
                    const std::string &timeout, const std::string &calls) {
  return "<parking_lot account_id=\"" + name + "\" parking_lot_start=\"" + start + "\" parking_lot_stop=\"" + stop +
         "\" timeout=\"" + timeout + "\">\r\n<parked_calls>\r\n" + calls + "</parked_calls>\r\n</parking_lot>\r\n";
}
// Values go in unescaped, so a test must pass text that already has its XML entities.
std::string xml_call(const std::string &duration, const std::string &lotnum, const std::string &num,
                     const std::string &name, const std::string &channel) {
  return "<parked_call duration=\"" + duration + "\" lotnum=\"" + lotnum + "\" from_caller_id_number=\"" + num +
         "\" from_caller_id_name=\"" + name + "\" current_call_id=\"" + channel + "\"/>\r\n";
}
// Rows are not separated here: the caller puts a comma between calls and between lots. The uneven
// spacing belongs to the expected bytes and must not be tidied.
std::string json_lot(const std::string &name, const std::string &start, const std::string &stop,
                     const std::string &timeout, const std::string &calls) {
  return "{\"account_id\" : \"" + name + "\", \"parking_lot_start\" : \"" + start + "\", \"parking_lot_stop\" : \"" +
         stop + "\", \"timeout\" : \"" + timeout + "\",\"parked_calls\" : { \"parked_call\" : [ " + calls + "]}}";
}
std::string json_call(const std::string &duration, const std::string &lotnum, const std::string &num,
                      const std::string &name, const std::string &channel) {
  return "{\"duration\" : \"" + duration + "\", \"lotnum\" : \"" + lotnum + "\", \"from_caller_id_number\" : \"" + num +
         "\", \"from_caller_id_name\" : \"" + name + "\", \"current_call_id\" : \"" + channel + "\"}";
}

class ParkingLots : public ApiFixture {
 protected:
  void SetUp() override {
    // Written before the base set-up so that the lots are there for whatever it starts. The
    // expected start of a lot is its first space, 701 or 801, not its extension, 700 or 800.
    host.write_config("parking.conf",
                      "[default]\nextension=700\nspaces=701-720\ntimeout=45\n[vip]\nextension=800\nspaces=801-810\n"
                      "timeout=10\n");
    ApiFixture::SetUp();
  }
  // Checks both formats byte for byte and that real parsers accept them.
  void expect_documents(const std::string &xml_body, const std::string &json_body) {
    const std::string xml = call_alice(kXmlRequest);
    EXPECT_EQ(kHeader + kXmlOpen + xml_body + kXmlClose + kTail, xml);
    EXPECT_TRUE(xml_parses(document_of(xml)));
    // The second request must find the same lots and calls as the first, so listing them may not
    // change them.
    const std::string json = call_alice(kJsonRequest);
    EXPECT_EQ(kHeader + kJsonOpen + json_body + kJsonClose + kTail, json);
    EXPECT_TRUE(json_parses(document_of(json)));
  }
};

TEST_F(ParkingLots, ListsTheHostsLotsWithTheirParkedCallsAndSendsNoNotice) {
  cvtest::sip_peer_learn("1234", "127.0.0.1:5999", "Moravi M500 1.0.0");
  std::smatch m;
  const std::string placed =
      cvtest::manager_run("Action: Originate\nChannel: SIP/1234\nApplication: Wait\nData: 60\nAsync: true\n");
  ASSERT_TRUE(std::regex_search(placed, m, std::regex("Channel: (SIP/1234-[0-9a-f]{8})\r\n"))) << placed;
  // The match points into placed, which therefore has to be a named string that outlives it; the
  // channel name has a varying suffix and is copied out for the later steps.
  const std::string call = m[1].str();
  ASSERT_NE(std::string::npos,
            cvtest::manager_run("Action: Park\nChannel: " + call + "\nParker: SIP/1234-0000000a\n").find("Success"));
  ASSERT_EQ(1u, cvtest::sent_msgs().size());  // the parked-call notice
  // Parking has already sent one message. Clearing the record here lets the last check of the test
  // count only what the listing sends.
  cvtest::msg_records_clear();
  // These three seconds are the duration of 3 in both expected documents.
  cvtest::clock_advance(3);
  expect_documents(xml_lot("default", "701", "720", "45", xml_call("3", "701", "1234", "1234", call)) +
                       xml_lot("vip", "801", "810", "10", ""),
                   json_lot("default", "701", "720", "45", json_call("3", "701", "1234", "1234", call)) + "," +
                       json_lot("vip", "801", "810", "10", ""));
  EXPECT_TRUE(cvtest::sent_msgs().empty());
}

// A peer's name is whatever the From user of a request said; parked, it names the channel that
// the list shows, which is written escaped like every other value.
TEST_F(ParkingLots, AChannelNamedByAnyPeerIsEscaped) {
  cvtest::sip_peer_learn("q\"r", "127.0.0.1:5999", "Moravi M500 1.0.0");
  std::smatch m;
  const std::string placed =
      cvtest::manager_run("Action: Originate\nChannel: SIP/q\"r\nApplication: Wait\nData: 60\nAsync: true\n");
  ASSERT_TRUE(std::regex_search(placed, m, std::regex("Channel: (SIP/q\"r-([0-9a-f]{8}))\r\n"))) << placed;
  const std::string call = m[1].str(), suffix = m[2].str();
  ASSERT_NE(std::string::npos,
            cvtest::manager_run("Action: Park\nChannel: " + call + "\nParker: SIP/q-0000000a\n").find("Success"));
  cvtest::clock_advance(3);
  expect_documents(
      xml_lot("default", "701", "720", "45", xml_call("3", "701", "q&quot;r", "q&quot;r", "SIP/q&quot;r-" + suffix)) +
          xml_lot("vip", "801", "810", "10", ""),
      json_lot("default", "701", "720", "45", json_call("3", "701", "q\\\"r", "q\\\"r", "SIP/q\\\"r-" + suffix)) + "," +
          json_lot("vip", "801", "810", "10", ""));
}

// Manager answers that a test sets: the host's two listing actions are replaced by these.
std::vector<std::string> fake_calls, fake_lots;

// An answer is the acknowledgement, one event for each block, then a completion event. Each block
// must bring its own line ends, as lot() and parked() write them.
int fake_action(cvn_mansession *s, const cvn_manmsg *m, const std::vector<std::string> &blocks, const char *event) {
  cvnman_send_ack(s, m, "will follow");
  for (const std::string &b : blocks) cvnman_send_event(s, m, event, b.c_str());
  cvnman_send_event(s, m, "Complete", "Total: 0\r\n");
  return 0;
}
// Registration takes plain functions, which cannot carry data of their own, hence the global lists
// that these two read.
int fake_parked_calls(cvn_mansession *s, const cvn_manmsg *m) { return fake_action(s, m, fake_calls, "ParkedCall"); }
int fake_parking_lots(cvn_mansession *s, const cvn_manmsg *m) { return fake_action(s, m, fake_lots, "Parkinglot"); }

class ParkingLotsFromAnswers : public ParkingLots {
 protected:
  void SetUp() override {
    ParkingLots::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with the
    // host's own answers.
    ASSERT_EQ(0, cvn_manager_unregister("ParkedCalls"));
    ASSERT_EQ(0, cvn_manager_unregister("Parkinglots"));
  }
  // ASSERT_EQ needs a function that returns void, and a failure leaves only this function, not the
  // test that called it.
  static void answer_with(std::vector<std::string> calls, std::vector<std::string> lots) {
    fake_calls = std::move(calls);
    fake_lots = std::move(lots);
    ASSERT_EQ(0, cvn_manager_register2("ParkedCalls", EVENT_FLAG_CALL, fake_parked_calls, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, cvn_manager_register2("Parkinglots", EVENT_FLAG_CALL, fake_parking_lots, nullptr, nullptr, nullptr));
  }
  // An empty name drops the Name line altogether instead of sending an empty value. The fixed stop
  // and timeout are the "9" and "5" in the expected documents.
  static std::string lot(const std::string &name, const std::string &start) {
    return (name.empty() ? "" : "Name: " + name + "\r\n") + "StartExten: " + start +
           "\r\nStopExten: 9\r\nTimeout: 5\r\n";
  }
  // The extension also ends the channel name, so "1" gives SIP/7-00000001; one digit keeps the
  // suffix at eight.
  static std::string parked(const std::string &lot, const std::string &exten, const std::string &num,
                            const std::string &name) {
    return "Exten: " + exten + "\r\nParkinglot: " + lot + "\r\nChannel: SIP/7-0000000" + exten +
           "\r\nCallerIDNum: " + num + "\r\nCallerIDName: " + name + "\r\nDuration: 2\r\n";
  }
};

// With neither action registered the method still answers with a well-formed empty list, not with
// an error.
TEST_F(ParkingLotsFromAnswers, RefusedActionsGiveAnEmptyList) { expect_documents("", ""); }

TEST_F(ParkingLotsFromAnswers, NoLotsGiveAnEmptyList) {
  // A parked call shows up only inside its lot, so this one is left out.
  answer_with({parked("a", "1", "1", "x")}, {});
  expect_documents("", "");
}

TEST_F(ParkingLotsFromAnswers, CallsAreMatchedToTheirLotsInAnyCaseWithCallerIdsEscaped) {
  // Output follows the order and spelling of the lots, although the calls arrive the other way
  // round as "Second" and "FIRST". The call in "none" matches no lot and is dropped. In JSON only
  // the quotes of the caller name are escaped.
  answer_with(
      {parked("Second", "2", "22", "Bob"), parked("FIRST", "1", "<11>", "\"A & B\""), parked("none", "3", "3", "c")},
      {lot("first", "1"), lot("second", "2")});
  expect_documents(
      xml_lot("first", "1", "9", "5", xml_call("2", "1", "&lt;11&gt;", "&quot;A &amp; B&quot;", "SIP/7-00000001")) +
          xml_lot("second", "2", "9", "5", xml_call("2", "2", "22", "Bob", "SIP/7-00000002")),
      json_lot("first", "1", "9", "5", json_call("2", "1", "<11>", "\\\"A & B\\\"", "SIP/7-00000001")) + "," +
          json_lot("second", "2", "9", "5", json_call("2", "2", "22", "Bob", "SIP/7-00000002")));
}

// Every value the host gives is escaped for the document, and a lot is still matched by its
// name as the host gives it.
TEST_F(ParkingLotsFromAnswers, EveryValueIsEscaped) {
  answer_with({"Exten: 1&2\r\nParkinglot: a\"<b>\r\nChannel: SIP/'x'-1\r\nDuration: <3>\r\n"},
              {"Name: a\"<b>\r\nStartExten: ' 1\r\nStopExten: 9\"\r\nTimeout: \\5&\r\n"});
  expect_documents(xml_lot("a&quot;&lt;b&gt;", "&apos; 1", "9&quot;", "\\5&amp;",
                           xml_call("&lt;3&gt;", "1&amp;2", "", "", "SIP/&apos;x&apos;-1")),
                   json_lot("a\\\"<b>", "' 1", "9\\\"", "\\\\5&", json_call("<3>", "1&2", "", "", "SIP/'x'-1")));
}

TEST_F(ParkingLotsFromAnswers, ALotWithoutANameTakesEveryBlockWithoutALot) {
  // The missing name counts as empty and so equals a missing Parkinglot value. The call in "a"
  // does not match, which leaves two rows with empty fields.
  answer_with({parked("a", "1", "1", "x")}, {lot("", "1")});
  // The response and the completion block of the calls' answer have no Parkinglot value.
  expect_documents(xml_lot("", "1", "9", "5", xml_call("", "", "", "", "") + xml_call("", "", "", "", "")),
                   json_lot("", "1", "9", "5", json_call("", "", "", "", "") + "," + json_call("", "", "", "", "")));
}

}  // namespace
