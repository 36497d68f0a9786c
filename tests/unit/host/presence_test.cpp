// The host's presence states: names and codes agree both ways, and what the dialplan function
// PRESENCE_STATE writes is what cvn_presence_state and the CLI read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "corvane/pbx.h"
#include "corvane/presence.h"
#include "corvane_testing.h"
#include "corvane_testing_users.h"

namespace {

// Checks presence names and codes in both directions from one table, then the stored states of a
// running host. The store test writes through the dialplan function and reads back through
// cvn_presence_state, cvn_func_read and the CLI. Its steps build on each other: a read expects
// what the last accepted write left, so their order matters.
struct state_case {
  cvn_presence_state_code code;
  const char *name;
};

const state_case state_cases[] = {
    {CVN_PRESENCE_NOT_SET, "not_set"},
    {CVN_PRESENCE_UNAVAILABLE, "unavailable"},
    {CVN_PRESENCE_AVAILABLE, "available"},
    {CVN_PRESENCE_AWAY, "away"},
    {CVN_PRESENCE_XA, "xa"},
    {CVN_PRESENCE_CHAT, "chat"},
    {CVN_PRESENCE_DND, "dnd"},
};

TEST(PresenceStates, EveryCodeAndNameConvertBothWays) {
  for (const auto &c : state_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.name, cvn_presence_state2str(c.code));
    EXPECT_EQ(c.code, cvn_presence_state_val(c.name));
    std::string upper(c.name);
    // toupper is undefined for negative values other than EOF, so the character passes through
    // unsigned char first.
    for (auto &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(c.code, cvn_presence_state_val(upper.c_str()));
  }
}

TEST(PresenceStates, UnknownNamesAndCodesAreRefused) {
  // Near misses: a name cut short, a space at either end, a number, and a space for the
  // underscore. Only a whole name matches.
  for (const char *name : {"", "availabl", "available ", " away", "busy", "2", "not set"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CVN_PRESENCE_INVALID, cvn_presence_state_val(name));
  }
  EXPECT_EQ(CVN_PRESENCE_INVALID, cvn_presence_state_val(nullptr));
  // A code without a name gives an empty string rather than null.
  for (int code : {-1, 7, 1000}) EXPECT_STREQ("", cvn_presence_state2str(static_cast<cvn_presence_state_code>(code)));
}

class PresenceStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.start()); }
  cvtest::host_fixture host_;
};

struct read_back {
  cvn_presence_state_code state;
  std::string subtype, message;
};

// Both texts are the caller's to free, so they are copied into strings first. A text left null
// reads as "", and free accepts null.
read_back read(const char *provider) {
  char *subtype = nullptr, *message = nullptr;
  read_back r{cvn_presence_state(provider, &subtype, &message), subtype ? subtype : "", message ? message : ""};
  free(subtype);
  free(message);
  return r;
}

// The written value is "state,subtype,message": the state by name in any case, the message the
// rest of the text, commas included. A write the host cannot read leaves the old state.
TEST_F(PresenceStore, WrittenThroughTheDialplanFunctionAndReadBack) {
  EXPECT_EQ(CVN_PRESENCE_NOT_SET, read("CustomPresence:p1").state);
  ASSERT_EQ(0, cvn_setvar_helper(nullptr, "PRESENCE_STATE(CustomPresence:p1)", "Away,lunch,back at 2, maybe 3"));
  read_back r = read("CustomPresence:p1");
  EXPECT_EQ(CVN_PRESENCE_AWAY, r.state);
  EXPECT_EQ("lunch", r.subtype);
  EXPECT_EQ("back at 2, maybe 3", r.message);
  EXPECT_NE(0, cvn_func_write(nullptr, "PRESENCE_STATE(CustomPresence:p1)", "busy,,"));
  EXPECT_EQ(CVN_PRESENCE_AWAY, read("CustomPresence:p1").state);

  // A write replaces the whole value: the empty fields clear the earlier "lunch" and its message.
  ASSERT_EQ(0, cvn_func_write(nullptr, "PRESENCE_STATE(CustomPresence:p1)", "dnd,,"));
  r = read("CustomPresence:p1");
  EXPECT_EQ(CVN_PRESENCE_DND, r.state);
  EXPECT_EQ("", r.subtype);
  EXPECT_EQ("", r.message);
  char buf[64];
  ASSERT_EQ(0, cvn_func_read(nullptr, "PRESENCE_STATE(CustomPresence:p1)", buf, sizeof(buf)));
  EXPECT_STREQ("dnd,,", buf);
  EXPECT_EQ("dnd,,\n", cvtest::cli("dialplan read PRESENCE_STATE(CustomPresence:p1)"));
  // For a provider that was not written the dialplan read fails, while cvn_presence_state answers
  // with NOT_SET.
  EXPECT_EQ("Unable to read 'PRESENCE_STATE(CustomPresence:p2)'.\n",
            cvtest::cli("dialplan read PRESENCE_STATE(CustomPresence:p2)"));
  EXPECT_EQ(CVN_PRESENCE_NOT_SET, read("CustomPresence:p2").state);
}

}  // namespace
