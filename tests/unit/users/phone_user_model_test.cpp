// The phone and line records and their lookups.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/presence.h"
#include "phone_ref.h"
#include "phone_user.h"
#include "scoped_lock.h"
#include "users_fixture.h"

namespace {

// Checks how phones and lines are found by name, pin and mac, how names are hashed, and what
// creating and destroying the records leaves behind. SetUp loads alice with a mac and two lines,
// bob with a pin and no lines, a phone with a 127-character name, and a section that gives 6001 a
// mailbox and leaves 6002 without one. Found objects are held in phone_ref, which drops the
// reference at the end of its scope. The tests that compare live object counts depend on that,
// since one reference still held would change the count.
class UserModel : public UsersFixture {
 protected:
  void SetUp() override {
    UsersFixture::SetUp();
    load(
        "[alice]\ntype=phone\nmac=02:aa:bb:cc:dd:ee\nline=6001\nline=6002\n"
        "[bob]\ntype=phone\npin=1234\n"
        "[" +
        std::string(127, 'x') +
        "]\ntype=phone\n"
        "[6001]\ntype=line\nmailbox=6001@default\n");
  }
};

TEST_F(UserModel, FindCutsAndIgnoresCase) {
  EXPECT_FALSE(phone_user_find(nullptr));
  EXPECT_FALSE(phone_user_find(""));
  EXPECT_FALSE(user("carol"));
  auto u = user("ALICE");
  ASSERT_TRUE(u);
  EXPECT_STREQ(u->name, "alice");
  // The 200 characters are cut to 127 before the comparison, which then ignores case and finds the
  // long name from SetUp.
  auto longer = user(std::string(200, 'X').c_str());
  ASSERT_TRUE(longer);
  EXPECT_EQ(std::string(longer->name), std::string(127, 'x'));
}

TEST_F(UserModel, FindAuthenticatedComparesPinExactly) {
  // A phone without a pin is found only when no pin is offered, with null and empty counting the
  // same, so 1234 fails for alice. For bob the whole pin must match; a shorter or longer one that
  // starts the same does not.
  struct {
    const char *name;
    const char *pin;
    bool found;
  } cases[] = {
      {"alice", nullptr, true}, {"alice", "", true},       {"alice", "1234", false}, {"bob", nullptr, false},
      {"bob", "", false},       {"bob", "1234", true},     {"bob", "12345", false},  {"bob", "123", false},
      {"", "1234", false},      {nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    phone_ref<phone_user> u(phone_user_find_authenticated(c.name, c.pin));
    EXPECT_EQ(bool(u), c.found) << (c.name ? c.name : "(null)") << " / " << (c.pin ? c.pin : "(null)");
  }
}

TEST_F(UserModel, FindWithMacIgnoresColonsAndCase) {
  EXPECT_TRUE(phone_ref<phone_user>(phone_user_find_w_mac("alice", "02AABBCCDDEE")));
  EXPECT_FALSE(phone_ref<phone_user>(phone_user_find_w_mac("alice", "02AABBCCDDEF")));
  EXPECT_FALSE(phone_ref<phone_user>(phone_user_find_w_mac("alice", "")));
  EXPECT_FALSE(phone_ref<phone_user>(phone_user_find_w_mac("bob", "02AABBCCDDEE")));
  // bob's pin is right, but he has no mac and an empty one is offered. Two empty values must not
  // count as a match.
  EXPECT_FALSE(phone_ref<phone_user>(phone_user_find_authenticated_w_mac("bob", "1234", "")));
}

TEST_F(UserModel, LinesOfAPhone) {
  auto alice = user("alice");
  auto bob = user("bob");
  EXPECT_EQ(phone_user_has_line(alice.get(), "6002"), 1);
  EXPECT_EQ(phone_user_has_line(alice.get(), "6003"), 0);
  // Unused slots have an empty name, so a plain comparison would find the empty string in one of
  // them.
  EXPECT_EQ(phone_user_has_line(bob.get(), ""), 0);

  char buf[PHONE_NAME_SIZE] = "untouched";
  // The result is 0 even without a line and the buffer is left as it was, so a caller must fill it
  // beforehand to notice.
  EXPECT_EQ(phone_user_get_primary_line_name(bob.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(phone_user_get_primary_line_name(alice.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "6001");

  phone_ref<phone_line> primary(phone_user_get_primary_line(alice.get()));
  ASSERT_TRUE(primary);
  EXPECT_STREQ(primary->name, "6001");
  EXPECT_FALSE(phone_ref<phone_line>(phone_user_get_primary_line(bob.get())));
}

TEST_F(UserModel, MailboxByLine) {
  char buf[8] = "keep";
  EXPECT_EQ(phone_mailbox_by_line("6002", buf, sizeof buf), -1);  // the line has no mailbox
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(phone_mailbox_by_line("nosuch", buf, sizeof buf), -1);
  EXPECT_EQ(phone_mailbox_by_line("", buf, sizeof buf), -1);
  EXPECT_EQ(phone_mailbox_by_line("6001", buf, sizeof buf), 0);
  // The buffer holds 7 characters and the terminator, so 6001@default is cut to 6001@de and still
  // reported as found.
  EXPECT_STREQ(buf, "6001@de");

  EXPECT_EQ(phone_line_set_mailbox("6002", "9@x", 5), 0);
  // The result 0 says that the line exists, not that the mailbox was taken: priority 4 loses to
  // the 5 set before.
  EXPECT_EQ(phone_line_set_mailbox("6002", "8@x", 4), 0);  // a lower priority does not win
  char full[64];
  EXPECT_EQ(phone_mailbox_by_line("6002", full, sizeof full), 0);
  EXPECT_STREQ(full, "9@x");
  EXPECT_EQ(phone_line_set_mailbox("nosuch", "9@x", 5), -1);
}

// An independent statement of the hash: bytes above 0x7F enter as negative numbers.
int32_t reference_hash(const std::string &s) {
  int64_t h = 5381;
  for (unsigned char b : s) {
    // The byte 0xFF enters as -1, whatever the sign of plain char on the platform.
    int c = static_cast<signed char>(b);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // The product is formed in unsigned arithmetic so that it wraps at 32 bits instead of
    // overflowing. For a single a, 5381 * 33 gives 177573, and the exclusive or with 97 gives
    // 177604.
    h = static_cast<int32_t>(static_cast<uint32_t>(h) * 33u);
    h = static_cast<int32_t>(static_cast<uint32_t>(h) ^ static_cast<uint32_t>(c));
  }
  int32_t r = static_cast<int32_t>(h);
  // The smallest 32-bit number has no positive counterpart and is returned as it is; other
  // negative results lose their sign.
  return r == INT32_MIN ? r : (r < 0 ? -r : r);
}

TEST(UserNameHash, MatchesTheDefinitionForAnyBytes) {
  EXPECT_EQ(phone_name_hash(""), 5381);
  for (const std::string &s :
       std::vector<std::string>{"a", "Alice", "6001", "\xff\x80zz", std::string(300, 'Q'), "\xe9t\xe9"})
    EXPECT_EQ(phone_name_hash(s.c_str()), reference_hash(s)) << s;
  EXPECT_EQ(phone_name_hash("ALICE"), phone_name_hash("alice"));
  for (int i = 0; i < 2000; ++i) EXPECT_GE(phone_name_hash(std::to_string(i * 7919).c_str()), 0);
}

TEST_F(UserModel, NewInternalLineGetsPresenceOnlyWhenItHasNone) {
  // The entry exists before the line does, and creating the line must not replace it with the
  // default presence.
  ASSERT_EQ(cvtest::presence_set("CustomPresence:7001", "away,lunch,back soon"), 0);
  phone_ref<phone_line> kept(phone_line_create("7001", 0));
  auto p = cvtest::presence_get("CustomPresence:7001");
  EXPECT_EQ(p.state, CVN_PRESENCE_AWAY);
  EXPECT_EQ(p.subtype, "lunch");

  phone_ref<phone_line> fresh(phone_line_create("7002", 0));
  p = cvtest::presence_get("CustomPresence:7002");
  EXPECT_TRUE(p.known);
  EXPECT_EQ(p.state, CVN_PRESENCE_AVAILABLE);
  EXPECT_EQ(p.subtype, "");
  EXPECT_EQ(p.message, "");

  phone_ref<phone_line> external(phone_line_create("7003", 1));
  EXPECT_TRUE(external->flags & LINE_FLAG_EXTERNAL);
  // known tells a missing entry from one with default values: an external line gets no entry at
  // all.
  EXPECT_FALSE(cvtest::presence_get("CustomPresence:7003").known);
}

TEST_F(UserModel, DestroyingAPhoneFreesEverything) {
  long before = cvtest::live_objects();
  {
    phone_ref<phone_user> u(phone_user_create("temp"));
    ASSERT_TRUE(u);
    // Declared after the reference, so it is released first and the phone is not destroyed while
    // locked.
    phone_object_lock lock(u.get());
    for (const char *c : {"http://a/1.xml", "http://a/2.xml", "http://a/3.xml"})
      ASSERT_EQ(set_user_option("contact", c, u.get()), 0);
    // Contacts are appended at the tail, so the list keeps the order in which they were given.
    ASSERT_STREQ(u->contact_head->next->next->url, "http://a/3.xml");
    EXPECT_EQ(u->contact_tail, u->contact_head->next->next);
  }
  EXPECT_EQ(cvtest::live_objects(), before);  // the phone, its pool, options and container
}

TEST_F(UserModel, CreationFailuresLeaveNothing) {
  long before = cvtest::live_objects();
  // Each round makes a different allocation fail, from the first to the fourth, so creation is
  // interrupted at different stages and has to undo what it had done so far.
  for (int n = 1; n <= 4; ++n) {
    cvtest::alloc_fail_nth(n);
    phone_ref<phone_user> u(phone_user_create("failing"));
    // Cleared right after the call, so that a failure not yet used up cannot hit a later
    // allocation.
    cvtest::alloc_fail_clear();
    // Dropping the reference before counting makes the check hold whether or not creation
    // succeeded.
    u.reset();
    EXPECT_EQ(cvtest::live_objects(), before) << "failure at allocation " << n;
  }
  EXPECT_FALSE(user("failing"));
}

}  // namespace
