// The module's side of the manager interface: cutting an action's output into blocks, reading a
// value out of a block, running actions privately, and the parked-call notice.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "corvane/manager.h"
#include "corvane/strings.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "corvane_testing_msg.h"
#include "phone_manager_hook.h"

namespace {

// Copies the blocks into strings before freeing what the cut returned. The result struct starts
// uninitialised, so this relies on cmihook_cut filling in its fields on failure too: a null array
// with a count of 0 gives an empty vector, and freeing null does nothing.
std::vector<std::string> cut(const std::string &text, int *res = nullptr) {
  cmihook_result r;
  int rc = cmihook_cut(text.c_str(), text.size(), &r);
  if (res) *res = rc;
  std::vector<std::string> blocks(r.blocks, r.blocks + r.block_count);
  free(r.blocks);
  free(r.output);
  return blocks;
}

// A block ends at the separator's first character, and the next one starts just one character
// later, so later blocks begin with the rest of the separator. In "\r\n\r\n\r\n" separators stand
// at offsets 0 and 2: the first block is empty, and the second runs from offset 1 to 2 and holds
// "\n". Text without a closing separator is dropped, and no separator at all gives -1.
TEST(CmihookCut, BlocksEndAtEverySeparator) {
  struct {
    const char *name;
    std::string text;
    int res;
    std::vector<std::string> blocks;
  } cases[] = {
      {"two blocks", "A\r\n\r\nB\r\n\r\n", 0, {"A", "\n\r\nB"}},
      {"trailing text dropped", "A\r\n\r\nB", 0, {"A"}},
      {"overlapping separators", "\r\n\r\n\r\n", 0, {"", "\n"}},
      {"no separator", "Response: Success\r\n", -1, {}},
      {"nothing", "", -1, {}},
  };
  for (const auto &c : cases) {
    // Starts at a value that no case expects, so a result that was never stored can't pass.
    int res = 1;
    EXPECT_EQ(c.blocks, cut(c.text, &res)) << c.name;
    EXPECT_EQ(c.res, res) << c.name;
  }
}

TEST(ManagerBlockValue, ReadsAKeyAtTheStartOfALine) {
  // StartExten stands before Exten on purpose: a plain substring search for "Exten:" would stop
  // inside it and give 701 instead of 702. The last line has no line end, so a value may also end
  // with the block.
  const std::string lot = "Event: Parkinglot\r\nStartExten: 701\r\nExten: 702\r\nName:\r\nTimeout: 45";
  struct {
    const char *name;
    std::string block;
    const char *key;
    // The longest value accepted is size - 2 characters: with size 4, "12" is returned, while
    // "123" gives an empty text instead of a cut one.
    size_t size;
    const char *want;
  } cases[] = {
      {"not inside another key", lot, "Exten:", 80, "702"},
      {"a key of its own", lot, "StartExten:", 80, "701"},
      {"letter case ignored", lot, "timeout:", 80, "45"},
      {"empty value is not the next line", lot, "Name:", 80, ""},
      {"missing key", lot, "From:", 80, ""},
      {"blanks around the value", "Exten:  702  \r\n", "Exten:", 80, "702"},
      {"a block after the first", "\n\r\nExten: 9\r\n", "Exten:", 80, "9"},
      {"value of size - 1 characters", "Exten: 123\r\n", "Exten:", 4, ""},
      {"one character shorter", "Exten: 12\r\n", "Exten:", 4, "12"},
      {"size 0", "Exten: 1\r\n", "Exten:", 0, ""},
  };
  for (const auto &c : cases) {
    // The starting text shows up in the comparison if the function returns this buffer without
    // writing to it, which matters for the cases that want an empty value.
    char out[128] = "untouched";
    EXPECT_STREQ(c.want, manager_block_value(c.block.c_str(), c.key, out, c.size)) << c.name;
  }
}

// A host with its manager actions, peers and calls, and the module's hook steps loaded.
class ManagerHook : public ::testing::Test {
 protected:
  // The parking config has to exist before the host starts, and the hook is loaded into the
  // running host. Records are cleared last, so a test counts only the messages it causes.
  void SetUp() override {
    host_.write_config("parking.conf", "[default]\nextension=700\nspaces=701-703\ntimeout=45\n");
    ASSERT_TRUE(host_.start());
    ASSERT_EQ(0, phone_manager_hook_load());
    cvtest::msg_records_clear();
  }
  void TearDown() override {
    phone_manager_hook_unload();
    host_.stop();
  }
  // The phone to notify is named in From. Channel holds a different device, SIP/9, so a hook that
  // read the wrong field would not send to sip:1234.
  static std::string parked(const std::string &from, const std::string &exten) {
    return "Event: ParkedCall\r\nExten: " + exten +
           "\r\nParkinglot: default\r\nChannel: SIP/9-00000001\r\nFrom: " + from + "\r\n\r\n";
  }
  cvtest::host_fixture host_;
};

TEST_F(ManagerHook, ParkedCallOfAMakersPhoneSendsTheSpace) {
  // The maker is recognised in any letter case: this agent text says "MORAVI", and a later test
  // uses "Moravi". Peer 77 is never learned, which makes it the unknown one below.
  cvtest::sip_peer_learn("1234", "127.0.0.1:5999", "MORAVI desk phone 2.1");
  cvtest::sip_peer_learn("4321", "127.0.0.1:5998", "Some other phone");
  struct {
    const char *name;
    int category;
    const char *event;
    std::string body;
    bool sent;
  } cases[] = {
      {"maker's phone", 2, "ParkedCall", parked("SIP/1234-0000000a", "701"), true},
      {"event name in any case", 2, "parkedcall", parked("SIP/1234-0000000a", "701"), true},
      {"another class", 3, "ParkedCall", parked("SIP/1234-0000000a", "701"), false},
      {"another event", 2, "UnParkedCall", parked("SIP/1234-0000000a", "701"), false},
      {"another technology", 2, "ParkedCall", parked("IAX/1234-0000000a", "701"), false},
      {"lower-case technology", 2, "ParkedCall", parked("sip/1234-0000000a", "701"), false},
      {"empty space", 2, "ParkedCall", parked("SIP/1234-0000000a", ""), false},
      {"another maker's phone", 2, "ParkedCall", parked("SIP/4321-0000000b", "701"), false},
      {"unknown peer", 2, "ParkedCall", parked("SIP/77-0000000c", "701"), false},
  };
  for (const auto &c : cases) {
    cvtest::msg_records_clear();
    // The hook takes a writable, null-terminated text, so each case gets its own copy with the
    // terminator added.
    std::vector<char> body(c.body.begin(), c.body.end());
    body.push_back('\0');
    // The return value is 0 for ignored events too; only the recorded messages tell whether a
    // notice went out.
    EXPECT_EQ(0, phone_module_eventhook_helper(c.category, c.event, body.data())) << c.name;
    std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
    // Ends the test on a wrong count, so sent[0] is read only when it exists.
    ASSERT_EQ(c.sent ? 1u : 0u, sent.size()) << c.name;
    if (!c.sent) continue;
    EXPECT_EQ("sip:1234", sent[0].to) << c.name;
    EXPECT_EQ("{ \"lotnumber\": \"701\" }", sent[0].body) << c.name;
    EXPECT_EQ("moravi.parkingLot.parked", sent[0].var("X-Event-Name")) << c.name;
  }
}

TEST_F(ManagerHook, ActionsRunPrivatelyAndAreCutIntoBlocks) {
  cvtest::sip_peer_learn("1234", "127.0.0.1:5999", "Moravi desk phone");
  cvtest::manager_events_watch();
  ASSERT_NE(std::string::npos, cvtest::manager_run("Action: Originate\nChannel: SIP/1234\nApplication: Wait\n"
                                                   "Data: 30\n")
                                   .find("Response: Success"));
  ASSERT_NE(std::string::npos, cvtest::manager_run("Action: Park\nChannel: SIP/1234-00000001\n"
                                                   "Parker: SIP/1234-00000009\n")
                                   .find("Response: Success"));
  // Parking through the normal path must produce one notice. This shows that the hook is attached,
  // without which the silence checked after the private action would mean nothing.
  ASSERT_EQ(1u, cvtest::sent_msgs().size());  // the ParkedCall event reached the module's hook
  cvtest::msg_records_clear();
  size_t events = cvtest::manager_events().size();

  cmihook_result r;
  ASSERT_EQ(0, cmihook_action("Action: ParkedCalls\n", &r));
  // One block announces the list, one describes the single parked call and one closes the list.
  ASSERT_EQ(3u, r.block_count);
  char buf[1024];
  // The buffer is shared by the reads below, so each value is compared before the next call
  // overwrites it.
  EXPECT_STREQ("Parked calls will follow", manager_block_value(r.blocks[0], "Message:", buf, sizeof(buf)));
  EXPECT_STREQ("701", manager_block_value(r.blocks[1], "Exten:", buf, sizeof(buf)));
  EXPECT_STREQ("SIP/1234-00000009", manager_block_value(r.blocks[1], "From:", buf, sizeof(buf)));
  EXPECT_STREQ("ParkedCallsComplete", manager_block_value(r.blocks[2], "Event:", buf, sizeof(buf)));
  // The caller frees both the block array and the output, after the last use of a block.
  free(r.blocks);
  free(r.output);
  // The listing reached no other hook, so no notice went out.
  EXPECT_EQ(events, cvtest::manager_events().size());
  EXPECT_TRUE(cvtest::sent_msgs().empty());
  cvtest::manager_events_unwatch();
}

TEST_F(ManagerHook, CollectorTakesOutputOnlyWhileAnActionRuns) {
  char stray[] = "Response: Stray\r\n\r\n";
  // Calls the collector directly while no action is running; the text must be ignored, and must
  // not turn up in the next action's output either.
  api_action_hook_collect(0, "", stray);
  EXPECT_EQ(0u, cvn_str_strlen(api_action_output));
  cmihook_result r;
  ASSERT_EQ(0, cmihook_action("Action: Ping\r\nActionID: 4\r\n\r\n", &r));
  ASSERT_EQ(1u, r.block_count);
  // The line end after "Pong" belongs to the separator, so the block stops right before it.
  EXPECT_STREQ("Response: Success\r\nActionID: 4\r\nMessage: Pong", r.blocks[0]);
  free(r.blocks);
  free(r.output);
  // The struct still holds the pointers freed just above. A failed action has to reset the count
  // and both pointers, so that a caller who frees them after a failure doesn't free them twice.
  EXPECT_EQ(-1, cmihook_action("no action here", &r));
  EXPECT_EQ(0u, r.block_count);
  EXPECT_EQ(nullptr, r.blocks);
  EXPECT_EQ(nullptr, r.output);
}

}  // namespace
