// kestrelux.users.voicemail.play: the Originate action text byte for byte, the move of an INBOX
// message to Old, the answers in both formats, and every way the request is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "corvane/logger.h"
#include "corvane_testing_manager.h"
#include "corvane_testing_vm.h"
#include "phone_apps.h"

namespace {

using namespace api_test;
using list = std::vector<std::string>;

constexpr const char *kPlay = "kestrelux.users.voicemail.play";

// The texts expected for the codes this method answers with. They are read with at(), which throws
// for a code that is not listed, so a case with a new code needs its text added here.
const std::map<int, std::string> kMessages = {{10002, "Error parsing request."},
                                              {10011, "Parameters not found."},
                                              {27168, "Your account is not permitted to run this action."}};

// This one-argument form hides the two-argument function of the same name that the using directive
// brings in. The same holds for the three helpers after it, so calls in these tests always concern
// kPlay.
std::string xml_request(const std::string &params) {
  return std::string("<request method=\"") + kPlay + "\"><parameters>" + params + "</parameters></request>";
}
std::string json_request(const std::string &params) {
  return std::string("{\"request\": {\"method\": \"") + kPlay + "\", \"parameters\": " + params + "}}";
}
std::string xml_error(int code) {
  return std::string("<response method=\"") + kPlay + "\">\r\n<errors>\r\n<error code=\"" + std::to_string(code) +
         "\" message=\"" + kMessages.at(code) + "\" />\r\n</errors>\r\n</response>\r\n";
}
std::string json_error(int code) {
  return std::string("{\"response\" : {\"method\" : \"") + kPlay + "\",\"errors\" : {\"error\" : {\"code\" : \"" +
         std::to_string(code) + "\",\"message\" : \"" + kMessages.at(code) + "\"}}}}\r\n";
}
const std::string kXmlSuccess =
    std::string("<response method=\"") + kPlay + "\">\r\n<result>\r\n<success />\r\n</result>\r\n</response>\r\n";
const std::string kJsonSuccess =
    std::string("{\"response\" : { \"method\" : \"") + kPlay + "\", \"result\" : { \"success\" : {}}}}";

// The action for alice's mailbox and her primary line 6001.
std::string originate(const std::string &folder, int number) {
  return "Action:Originate\r\n"
         "Variable: __SIPADDHEADER1=X-Event-Name:moravi.incomingCall.voicemail\r\n"
         "Application:MoraviVoicemailPlayback\r\n"
         "Data:6001@default," +
         folder + "," + std::to_string(number) +
         "\r\n"
         "Channel:SIP/6001\r\n"
         "Async:true\r\n";
}

// alice's mailbox 6001 holds INBOX-0 a, INBOX-1 b and Old-0 d; the host knows her line's peer.
class VoicemailPlay : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    for (const char *m : {"6001 INBOX 1 a", "6001 INBOX 2 b", "6001 Old 4 d"}) deposit(m);
    cvtest::sip_peer_learn("6001", "127.0.0.1:9", "Moravi M500 1.0.0");
    // The host can carry out the action only while the playback application is loaded; the last
    // test unloads it to provoke the host's error.
    ASSERT_EQ(0, phone_apps_load());
    cvtest::manager_hook_actions_clear();
    cvtest::log_clear();
  }
  void TearDown() override {
    cvtest::vm_fail_clear();
    // Must come before the unload: a call still playing runs the application's code on its own
    // thread.
    host.stop();  // hangs up the calls placed, which play on their own threads
    phone_apps_unload();
    ApiFixture::TearDown();
  }
  static std::string xml(const std::string &params) {
    std::string doc = document_of(call_alice(xml_request(params)));
    EXPECT_TRUE(xml_parses(doc)) << doc;
    return doc;
  }
  // Leaves out the parse check that xml() makes; the success test does it for itself.
  static std::string json(const std::string &params) { return document_of(call_alice(json_request(params))); }
  static list store() { return cvtest::vm_messages("6001@default"); }
};

TEST_F(VoicemailPlay, AnInboxMessageMovesToOldAndIsPlayedThere) {
  // The message is moved before the action is written, so the action names its new place. Old
  // already holds number 0, INBOX-1 becomes Old-1, and the action asks for folder Old, number 1.
  EXPECT_EQ(kXmlSuccess, xml("<account_id>6001</account_id><message_id>INBOX-1</message_id>"));
  EXPECT_EQ((list{"INBOX-0:a", "Old-0:d", "Old-1:b"}), store());
  EXPECT_EQ((list{originate("Old", 1)}), cvtest::manager_hook_actions());

  // Empties the record of actions, so that the list compared below holds the second request's
  // action alone.
  cvtest::manager_hook_actions_clear();
  // The folder of the id matches in any case, so "inbox-0" is moved as well and becomes Old-2.
  const std::string doc = json("{\"account_id\": \"6001\", \"message_id\": \"inbox-0\"}");
  EXPECT_EQ(kJsonSuccess, doc);
  EXPECT_TRUE(json_parses(doc)) << doc;
  EXPECT_EQ((list{"Old-0:d", "Old-1:b", "Old-2:a"}), store());
  EXPECT_EQ((list{originate("Old", 2)}), cvtest::manager_hook_actions());
}

// Ids of other folders are played where they are, their folder text as the phone wrote it.
TEST_F(VoicemailPlay, OtherFoldersAreUsedAsWritten) {
  // The cut leaves "Old-" and 123 digits, far beyond an int, and the number is clamped to
  // 2147483647.
  const std::string long_id = "Old-" + std::string(200, '7');  // cut to 127 characters, then read
  // FAMILY-12 is not in the mailbox and still succeeds: outside INBOX nothing has to be moved, and
  // the request is not checked against the messages present. An absent INBOX message is refused,
  // as the next test shows.
  const std::pair<std::string, std::string> cases[] = {
      {"Old-0", originate("Old", 0)},
      {"old-0", originate("old", 0)},
      {"FAMILY-12", originate("FAMILY", 12)},
      {long_id, originate("Old", 2147483647)},
  };
  for (const auto &[id, action] : cases) {
    cvtest::manager_hook_actions_clear();
    EXPECT_EQ(kXmlSuccess, xml("<account_id>6001</account_id><message_id>" + id + "</message_id>")) << id;
    EXPECT_EQ((list{action}), cvtest::manager_hook_actions()) << id;
  }
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "Old-0:d"}), store());
}

// Refusals: no action is sent and the mailbox is as it was.
TEST_F(VoicemailPlay, RequestsThatCannotBePlayedAreRefused) {
  struct refusal {
    const char *what;
    // An empty xml_params means that the case has no XML form: XML parameters are all text, so a
    // number in place of a string exists in JSON alone.
    std::string xml_params, json_params;
    int code;
  };
  // The folder part of the id is copied into the action, where a line break would begin a new line
  // and a comma a new argument of Data. Both spellings of the line break, the XML character
  // references and the JSON escapes, must be refused after decoding. A folder the host does not
  // have gives 10011 here, not the 64125 of the list methods.
  const refusal cases[] = {
      {"no message id", "<account_id>6001</account_id>", "{\"account_id\": \"6001\"}", 10011},
      {"no account", "<message_id>Old-0</message_id>", "{\"message_id\": \"Old-0\"}", 10011},
      {"another phone's line", "<account_id>6002</account_id><message_id>Old-0</message_id>",
       "{\"account_id\": \"6002\", \"message_id\": \"Old-0\"}", 27168},
      {"a line without mailbox", "<account_id>6003</account_id><message_id>Old-0</message_id>",
       "{\"account_id\": \"6003\", \"message_id\": \"Old-0\"}", 27168},
      {"an id without dash", "<account_id>6001</account_id><message_id>Old0</message_id>",
       "{\"account_id\": \"6001\", \"message_id\": \"Old0\"}", 10011},
      {"a folder the host does not have", "<account_id>6001</account_id><message_id>Spam-0</message_id>",
       "{\"account_id\": \"6001\", \"message_id\": \"Spam-0\"}", 10011},
      {"a folder carrying action lines",
       "<account_id>6001</account_id><message_id>Old&#13;&#10;Action:Logoff-0</message_id>",
       "{\"account_id\": \"6001\", \"message_id\": \"Old\\r\\nAction:Logoff-0\"}", 10011},
      {"a folder carrying another argument", "<account_id>6001</account_id><message_id>Old,x-0</message_id>",
       "{\"account_id\": \"6001\", \"message_id\": \"Old,x-0\"}", 10011},
      {"an INBOX message that is not there", "<account_id>6001</account_id><message_id>INBOX-5</message_id>",
       "{\"account_id\": \"6001\", \"message_id\": \"INBOX-5\"}", 10011},
      {"a number that is not a string", "", "{\"account_id\": \"6001\", \"message_id\": 3}", 10011},
  };
  for (const refusal &c : cases) {
    if (!c.xml_params.empty()) {
      EXPECT_EQ(xml_error(c.code), xml(c.xml_params)) << c.what;
    }
    EXPECT_EQ(json_error(c.code), json(c.json_params)) << c.what;
  }
  EXPECT_EQ(xml_error(10002), xml(""));  // a parameters element without children: nothing written
  // One check after the loop covers all the cases, since neither the actions nor the mailbox are
  // reset between them.
  EXPECT_TRUE(cvtest::manager_hook_actions().empty());
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "Old-0:d"}), store());
}

TEST_F(VoicemailPlay, AFailedMoveIsRefusedAndSendsNothing) {
  // The move is the first host call and comes before the action. When it fails, the message is
  // still in INBOX and there is no place in Old to play from.
  cvtest::vm_fail_nth(1);
  EXPECT_EQ(xml_error(10011), xml("<account_id>6001</account_id><message_id>INBOX-0</message_id>"));
  EXPECT_TRUE(cvtest::manager_hook_actions().empty());
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "Old-0:d"}), store());
}

// A host that answers the action with an error: the warning names its response, the front end
// answers 10002, and the message already moved stays in Old.
TEST_F(VoicemailPlay, AnActionTheHostRefusesIsLoggedAndTheMoveStays) {
  phone_apps_unload();  // the host cannot run the application: "Response: Error"
  EXPECT_EQ(xml_error(10002), xml("<account_id>6001</account_id><message_id>INBOX-0</message_id>"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Failed to play back voicemail msg. Error\n"));
  EXPECT_EQ((list{"INBOX-1:b", "Old-0:d", "Old-1:a"}), store());
  // The action is recorded even though the host refuses it, which shows that the request got past
  // the move and failed at the last step.
  EXPECT_EQ((list{originate("Old", 1)}), cvtest::manager_hook_actions());
}

// The host places at most four calls to one phone at once: a play beyond them is answered 10002 in
// either format, and once one of the calls ends the next play is placed again.
TEST_F(VoicemailPlay, APlayBeyondThePhonesCallsIsRefusedUntilOneEnds) {
  deposit("6001 Old 60 e");  // Old-1, a minute long: no call ends on its own during the test
  const std::string play = "<account_id>6001</account_id><message_id>Old-1</message_id>";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kXmlSuccess, xml(play)) << i;
  cvtest::log_clear();
  EXPECT_EQ(xml_error(10002), xml(play));
  EXPECT_EQ(json_error(10002), json("{\"account_id\": \"6001\", \"message_id\": \"Old-1\"}"));
  EXPECT_EQ(2u, cvtest::log_count(CVN_LOG_WARNING, "Failed to play back voicemail msg. Error\n"));

  // The stop key ends the first call; the play after it is placed.
  std::smatch m;
  const std::string calls = cvtest::cli("core show channels");
  ASSERT_TRUE(std::regex_search(calls, m, std::regex("SIP/6001-[0-9a-f]{8}"))) << calls;
  ASSERT_EQ(0, cvtest::cli_run("channel dtmf " + m[0].str() + " 0").status);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cvtest::cli("core show channels").find("\n3 active calls\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kXmlSuccess, xml(play));
  EXPECT_EQ(xml_error(10002), xml(play));
}

}  // namespace
