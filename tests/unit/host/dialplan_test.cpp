// The dialplan: adding, replacing and removing priorities and hints, and cleanup by registrar.
#include <gtest/gtest.h>

#include "msg_test_util.h"

namespace {

using namespace host_msg_test;

// Contexts outlive a test, so TearDown removes all that the two registrars used here have added.
// The two adds made without naming a registrar are both expected to fail and leave nothing behind.
class Dialplan : public ::testing::Test {
 protected:
  void TearDown() override {
    cvn_context_destroy(nullptr, "reg_a");
    cvn_context_destroy(nullptr, "reg_b");
  }
};

TEST_F(Dialplan, AddReplaceAndRefuse) {
  ASSERT_NE(nullptr, cvn_context_find_or_create(nullptr, nullptr, "dp_one", "reg_a"));
  // Context names ignore case, and asking for an existing one under another registrar returns the
  // same context instead of a second.
  EXPECT_EQ(cvn_context_find("DP_ONE"), cvn_context_find_or_create(nullptr, nullptr, "dp_one", "reg_b"));
  EXPECT_EQ(0, add("dp_one", "e", 1, "Set", "A=1", nullptr, "reg_a"));
  EXPECT_EQ(0, add("dp_one", "e", 2, "MessageSend", "x:y", "send", "reg_a"));
  // The second argument, 0, forbids replacing. Priority 1 is taken, so the call fails and A=1 must
  // still be there; the add() below does replace and succeeds with A=3.
  EXPECT_EQ(-1, cvn_add_extension("dp_one", 0, "e", 1, nullptr, nullptr, "Set", strdup("A=2"), cvn_free_ptr, "reg_a"));
  EXPECT_TRUE(cvtest::has_priority("dp_one", "E", 1, "Set", "A=1"));
  EXPECT_EQ(0, add("dp_one", "e", 1, "Set", "A=3", nullptr, "reg_a"));
  EXPECT_TRUE(cvtest::has_priority("dp_one", "e", 1, "Set", "A=3"));
  cvtest::dialplan_priority p;
  // Priority 2 must come through the replacement of its neighbour with label and registrar intact.
  ASSERT_TRUE(cvtest::find_priority("dp_one", "e", 2, &p));
  EXPECT_EQ("send", p.label);
  EXPECT_EQ("reg_a", p.registrar);
  // Neither a missing context nor priority 0 is accepted; an add does not create its context.
  EXPECT_EQ(-1, add("no_such_context", "e", 1, "Set", "A=1"));
  EXPECT_EQ(-1, add("dp_one", "e", 0, "Set", "A=1"));
}

// A replacement leaves exactly the texts it gives, whether each is the one already there or not.
TEST_F(Dialplan, ReplacementHoldsExactlyTheNewTexts) {
  // Each step replaces the one before at the same priority. Steps 2 and 6 repeat their predecessor
  // in full, step 3 takes the label away, step 4 changes data and registrar, and step 5 changes
  // the application, drops the data and brings a label back. A text kept by mistake from the
  // earlier step shows up in the comparison.
  struct {
    const char *app, *data, *label, *registrar;
  } steps[] = {
      {"Set", "A=1", "one", "reg_a"},   {"Set", "A=1", "one", "reg_a"},    {"Set", "A=1", nullptr, "reg_a"},
      {"Set", "A=2", nullptr, "reg_b"}, {"NoOp", nullptr, "two", "reg_b"}, {"NoOp", nullptr, "two", "reg_b"},
  };
  cvn_context_find_or_create(nullptr, nullptr, "dp_replace", "reg_a");
  for (const auto &st : steps) {
    ASSERT_EQ(0, add("dp_replace", "e", 1, st.app, st.data, st.label, st.registrar));
    cvtest::dialplan_priority p;
    ASSERT_TRUE(cvtest::find_priority("dp_replace", "E", 1, &p));
    EXPECT_EQ(p.app, st.app);
    // Data or a label given as null reads back as an empty string.
    EXPECT_EQ(p.data, st.data ? st.data : "");
    EXPECT_EQ(p.label, st.label ? st.label : "");
    EXPECT_EQ(p.registrar, st.registrar);
  }
}

TEST_F(Dialplan, HintsAreFoundAndRemoved) {
  cvn_context_find_or_create(nullptr, nullptr, "dp_hints", "reg_a");
  // For a hint the device list goes in the application argument, and there is no data to pass or
  // free.
  ASSERT_EQ(0, cvn_add_extension("dp_hints", 1, "auto_hint_6001", PRIORITY_HINT, nullptr, nullptr,
                                 "SIP/6001,CustomPresence:6001", nullptr, nullptr, "reg_a"));
  char hint[16], name[64];
  // The buffer of 16 holds 15 characters and the terminating zero, which ends the text after
  // `Custom`. The return value is 1 for a hint found and 0 for none, unlike the 0 and -1 of the
  // calls that add and remove.
  ASSERT_EQ(1, cvn_get_hint(hint, sizeof(hint), name, sizeof(name), nullptr, "dp_hints", "auto_hint_6001"));
  EXPECT_STREQ("SIP/6001,Custom", hint);  // cut to the buffer
  EXPECT_STREQ("auto_hint_6001", name);
  // A registrar can't remove what another one added; the hint must survive this call for the next
  // one to succeed.
  EXPECT_EQ(-1, cvn_context_remove_extension("dp_hints", "auto_hint_6001", PRIORITY_HINT, "reg_b"));
  EXPECT_EQ(0, cvn_context_remove_extension("dp_hints", "auto_hint_6001", PRIORITY_HINT, "reg_a"));
  // The name is optional: a null buffer of size 0 is passed here.
  EXPECT_EQ(0, cvn_get_hint(hint, sizeof(hint), nullptr, 0, nullptr, "dp_hints", "auto_hint_6001"));
  EXPECT_EQ(-1, cvn_context_remove_extension("dp_hints", "auto_hint_6001", PRIORITY_HINT, "reg_a"));
}

// Destroying by registrar removes what it added, and the contexts it created once they hold
// nothing of others; a context pointer that went stale is ignored.
TEST_F(Dialplan, DestroyByRegistrar) {
  // The pointer is kept to be used again after its context is gone. The setup covers three cases:
  // dp_mine belongs wholly to reg_a, dp_shared was created by reg_a but also holds an extension of
  // reg_b, and dp_theirs is the reverse.
  cvn_context *mine = cvn_context_find_or_create(nullptr, nullptr, "dp_mine", "reg_a");
  cvn_context_find_or_create(nullptr, nullptr, "dp_shared", "reg_a");
  cvn_context_find_or_create(nullptr, nullptr, "dp_theirs", "reg_b");
  add("dp_mine", "e", 1, "Set", "A=1", nullptr, "reg_a");
  add("dp_shared", "e", 1, "Set", "A=1", nullptr, "reg_a");
  add("dp_shared", "f", 1, "Set", "B=1", nullptr, "reg_b");
  add("dp_theirs", "e", 1, "Set", "A=1", nullptr, "reg_a");
  add("dp_theirs", "g", 1, "Set", "C=1", nullptr, "reg_b");

  cvn_context_destroy(nullptr, "reg_a");
  EXPECT_FALSE(cvtest::context_exists("dp_mine"));
  ASSERT_TRUE(cvtest::context_exists("dp_shared"));
  // What is left is `f` here and `g` in dp_theirs, the two that reg_b added; `e` is gone from
  // both.
  EXPECT_EQ(1u, cvtest::dialplan_priorities("dp_shared").size());
  EXPECT_EQ(1u, cvtest::dialplan_priorities("dp_theirs").size());
  EXPECT_STREQ("", cvn_get_context_name(mine));
  cvn_context_destroy(mine, "reg_a");  // stale: nothing happens
  EXPECT_TRUE(cvtest::context_exists("dp_theirs"));
}

TEST_F(Dialplan, DestroyOneContextOnly) {
  cvn_context *one = cvn_context_find_or_create(nullptr, nullptr, "dp_c1", "reg_a");
  cvn_context_find_or_create(nullptr, nullptr, "dp_c2", "reg_a");
  add("dp_c1", "e", 1, "Set", "A=1", nullptr, "reg_a");
  add("dp_c2", "e", 1, "Set", "A=1", nullptr, "reg_a");
  // A context given by pointer limits the removal to that one, although dp_c2 has the same
  // registrar; a null pointer would take both.
  cvn_context_destroy(one, "reg_a");
  EXPECT_FALSE(cvtest::context_exists("dp_c1"));
  EXPECT_TRUE(cvtest::has_priority("dp_c2", "e", 1, "Set", "A=1"));
}

}  // namespace
