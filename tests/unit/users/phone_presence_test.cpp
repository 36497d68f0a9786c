// A phone's presence options and its current presence in the primary line's provider.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "corvane/presence.h"
#include "phone_ref.h"
#include "phone_user.h"
#include "users_fixture.h"

namespace {

// Covers the set of presence options a phone carries and how a choice from it reaches the provider
// named CustomPresence: plus the primary line, and is read back. Writing goes by option id, but
// the provider stores just state, subtype and message, so reading back has to search the options
// for a matching state and subtype. The tests compare copies of the options sorted by id, which
// hold no references to the live objects. SetUp gives alice one line and leaves nolines without
// any.
struct option_view {
  int32_t id;
  int32_t state;
  int32_t builtin;
  std::string subtype;
  // The set compares by id alone, so two options with the same id would collapse into one copy and
  // show as a wrong size.
  bool operator<(const option_view &o) const { return id < o.id; }
};

// Sorting makes the result independent of the iterator's order, so front and back are the lowest
// and the highest id.
std::vector<option_view> options_of(phone_user *u) {
  std::set<option_view> sorted;
  phone_presence_option_iterator *it = phone_presence_option_iterator_get(u);
  while (phone_presence_option *o = phone_presence_option_iterator_next(it)) {
    // A missing subtype becomes (none), which keeps it apart from an empty one.
    sorted.insert({o->id, o->state, o->builtin, o->subtype ? o->subtype : "(none)"});
    // Each option comes from the iterator with a reference of its own, which has to be dropped
    // here.
    phone_presence_option_unref(o);
  }
  phone_presence_option_iterator_destroy(it);
  return {sorted.begin(), sorted.end()};
}

class Presence : public UsersFixture {
 protected:
  void SetUp() override {
    UsersFixture::SetUp();
    load("[alice]\ntype=phone\nline=6001\n[nolines]\ntype=phone\n");
    alice = user("alice");
    nolines = user("nolines");
  }
  phone_ref<phone_user> alice;
  phone_ref<phone_user> nolines;
};

TEST_F(Presence, NewPhoneHasSixBuiltinOptions) {
  auto opts = options_of(alice.get());
  ASSERT_EQ(opts.size(), 6u);
  // The first two ids and states are crossed, id 1 having state 2 and id 2 state 1, so an id
  // cannot stand in for a state.
  const int32_t states[] = {2, 1, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(opts[i].id, i + 1);
    EXPECT_EQ(opts[i].state, states[i]);
    EXPECT_EQ(opts[i].builtin, 1);
    EXPECT_EQ(opts[i].subtype, "(none)");
  }
}

TEST_F(Presence, AddGivesTheLowestFreeId) {
  EXPECT_EQ(phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, "lunch"), 7);
  EXPECT_EQ(phone_presence_option_remove(alice.get(), 3), 0);  // built-in options can go too
  EXPECT_EQ(phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, nullptr), 3);
  // The gap at 3 is filled again and 7 is still taken by lunch, so the next free id is 8.
  EXPECT_EQ(phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, nullptr), 8);
  EXPECT_EQ(phone_presence_option_remove(alice.get(), 99), -1);
}

TEST_F(Presence, UpdateReplacesOnlyOptionsOfTheSameKind) {
  // The fourth argument must agree with the option's own kind. Option 1 is built in and 0 is
  // passed, so the call is refused and the state stays 2.
  EXPECT_EQ(phone_presence_option_update(alice.get(), 1, CVN_PRESENCE_DND, 0, "x"), -1);
  EXPECT_EQ(options_of(alice.get())[0].state, 2);
  int32_t id = phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, "lunch");
  EXPECT_EQ(phone_presence_option_update(alice.get(), id, CVN_PRESENCE_XA, 0, "holiday"), 0);
  auto opts = options_of(alice.get());
  EXPECT_EQ(opts.back().id, id);
  EXPECT_EQ(opts.back().builtin, 0);
  EXPECT_EQ(opts.back().state, CVN_PRESENCE_XA);
  EXPECT_EQ(opts.back().subtype, "holiday");
  // An unknown id is refused and no option is made for it.
  EXPECT_EQ(phone_presence_option_update(alice.get(), 42, CVN_PRESENCE_XA, 0, nullptr), -1);
}

TEST_F(Presence, SubtypeWithCommaIsRefused) {
  // The provider takes its value as state, subtype and message separated by commas, so a comma
  // inside a subtype would push part of it into the message.
  EXPECT_EQ(phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, "a,b"), -1);
  int32_t id = phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, "ab");
  EXPECT_EQ(phone_presence_option_update(alice.get(), id, CVN_PRESENCE_AWAY, 0, "a,b"), -1);
  EXPECT_EQ(options_of(alice.get()).size(), 7u);
  EXPECT_EQ(options_of(alice.get()).back().subtype, "ab");
}

TEST_F(Presence, UpdateWritesTheProviderOfThePrimaryLine) {
  EXPECT_EQ(phone_presence_update(alice.get(), 3, nullptr), 0);
  auto p = cvtest::presence_get("CustomPresence:6001");
  EXPECT_EQ(p.state, CVN_PRESENCE_AWAY);
  EXPECT_EQ(p.subtype, "");
  EXPECT_EQ(p.message, "");

  int32_t id = phone_presence_option_add(alice.get(), CVN_PRESENCE_DND, 0, "meeting");
  // The message is the last of the three fields, so its own comma does no harm and it comes back
  // whole.
  EXPECT_EQ(phone_presence_update(alice.get(), id, "until 3, maybe 4"), 0);
  p = cvtest::presence_get("CustomPresence:6001");
  EXPECT_EQ(p.state, CVN_PRESENCE_DND);
  EXPECT_EQ(p.subtype, "meeting");
  EXPECT_EQ(p.message, "until 3, maybe 4");

  char *message = nullptr;
  // The caller receives a reference to the option and a message string of its own, and has to
  // release both.
  phone_presence_option *cur = phone_presence_get_current(alice.get(), &message);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->id, id);
  EXPECT_STREQ(message, "until 3, maybe 4");
  phone_presence_option_unref(cur);
  free(message);

  EXPECT_EQ(phone_presence_update(alice.get(), 99, "x"), -1);
  EXPECT_EQ(cvtest::presence_get("CustomPresence:6001").message, "until 3, maybe 4");
}

TEST_F(Presence, CurrentMatchesStateAndSubtype) {
  // No option has this pair: none, but the message still comes back.
  ASSERT_EQ(cvtest::presence_set("CustomPresence:6001", "away,nothing,hello"), 0);
  char *message = nullptr;
  // The built-in away option has no subtype, so it does not match the subtype nothing.
  EXPECT_EQ(phone_presence_get_current(alice.get(), &message), nullptr);
  EXPECT_STREQ(message, "hello");
  free(message);

  // An empty subtype and no subtype are the same.
  int32_t id = phone_presence_option_add(alice.get(), CVN_PRESENCE_CHAT, 0, "");
  // The built-in chat option has no subtype and would match as well, leaving it open which of the
  // two is returned.
  ASSERT_EQ(phone_presence_option_remove(alice.get(), 5), 0);  // the built-in chat option
  ASSERT_EQ(cvtest::presence_set("CustomPresence:6001", "chat"), 0);
  phone_presence_option *cur = phone_presence_get_current(alice.get(), &message);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->id, id);
  // message still holds the pointer freed above when the call is made, so this also shows that it
  // is overwritten when the provider has no message.
  EXPECT_EQ(message, nullptr);
  phone_presence_option_unref(cur);

  // Two equal options: one of them.
  int32_t twin = phone_presence_option_add(alice.get(), CVN_PRESENCE_CHAT, 0, nullptr);
  cur = phone_presence_get_current(alice.get(), &message);
  ASSERT_NE(cur, nullptr);
  EXPECT_TRUE(cur->id == id || cur->id == twin);
  phone_presence_option_unref(cur);
  free(message);
}

TEST_F(Presence, PhoneWithoutLinesHasNoPresence) {
  // A phone without lines has an empty primary line name, so this entry is the one it would read
  // or overwrite if that name were used as it is.
  ASSERT_EQ(cvtest::presence_set("CustomPresence:", "away,,x"), 0);
  EXPECT_EQ(phone_presence_update(nolines.get(), 1, "m"), -1);
  EXPECT_EQ(cvtest::presence_get("CustomPresence:").message, "x");
  // Starts from a value that is not null, so the check below proves that the call cleared it.
  char *message = reinterpret_cast<char *>(1);
  EXPECT_EQ(phone_presence_get_current(nolines.get(), &message), nullptr);
  EXPECT_EQ(message, nullptr);
}

TEST_F(Presence, OptionsSurviveReloads) {
  int32_t id = phone_presence_option_add(alice.get(), CVN_PRESENCE_AWAY, 0, "lunch");
  // The file says nothing about presence options, so they survive only if the run reuses the phone
  // object. The primary line changes at the same time and must not affect them.
  load("[alice]\ntype=phone\nline=6002\n");
  auto again = user("alice");
  EXPECT_EQ(again.get(), alice.get());
  EXPECT_EQ(options_of(again.get()).back().id, id);
}

}  // namespace
