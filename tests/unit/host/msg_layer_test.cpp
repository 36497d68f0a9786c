// Message objects and the queue: variables, ownership, routing order and the routing thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "msg_test_util.h"

namespace {

using namespace host_msg_test;

// Tests message objects directly, and the queue by way of a small dialplan. A queued message is
// routed on a host thread to the one priority of q_ctx, which sends it to the technology "rec"
// with the body as its address; the tests then read it back from the shared list of sent records.
// The technology and the context must be in place before a message is queued, and the queue must
// be idle before either is removed, because routing uses both from another thread.
class MsgQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, cvn_msg_tech_register(&rec_tech));
    cvn_context_find_or_create(nullptr, nullptr, "q_ctx", REGISTRAR);
    add("q_ctx", "x", 1, "MessageSend", "rec:${MESSAGE(body)}");
    // The queue has to drain before the records are cleared; a message still being routed could
    // otherwise add a record afterwards and upset the counts.
    ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
    cvtest::msg_records_clear();
  }
  void TearDown() override {
    cvtest::wait_msg_idle(WAIT_MS);
    cvn_context_destroy(nullptr, REGISTRAR);
    cvn_msg_tech_unregister(&rec_tech);
  }
};

// A variable set empty is there with an empty value, as a header sent without one; only a NULL
// value removes it.
TEST(MsgVars, NamesIgnoreCaseAndOnlyNullRemoves) {
  cvn_msg *m = cvn_msg_alloc();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0, cvn_msg_set_var(m, "X-Moravi-AppServer-ID", "7"));
  EXPECT_STREQ("7", cvn_msg_get_var(m, "x-moravi-appserver-id"));
  EXPECT_EQ(0, cvn_msg_set_var_outbound(m, "X-MORAVI-APPSERVER-ID", "8"));
  EXPECT_STREQ("8", cvn_msg_get_var(m, "X-Moravi-AppServer-ID"));
  cvtest::msg_record r = cvtest::snapshot(m);
  ASSERT_EQ(1u, r.vars.size());
  EXPECT_TRUE(r.vars[0].outbound);
  EXPECT_EQ(0, cvn_msg_set_var(m, "x-moravi-appserver-id", ""));
  EXPECT_STREQ("", cvn_msg_get_var(m, "X-Moravi-AppServer-ID"));
  EXPECT_EQ(0, cvn_msg_set_var(m, "X-Empty", ""));
  EXPECT_STREQ("", cvn_msg_get_var(m, "x-empty"));
  ASSERT_EQ(2u, cvtest::snapshot(m).vars.size());
  EXPECT_EQ(0, cvn_msg_set_var(m, "x-moravi-appserver-id", nullptr));
  EXPECT_EQ(nullptr, cvn_msg_get_var(m, "X-Moravi-AppServer-ID"));
  EXPECT_STREQ("", cvn_msg_get_var(m, "X-Empty"));
  EXPECT_EQ(nullptr, cvn_msg_get_body(m));
  cvn_msg_set_body(m, "%s", "");
  EXPECT_STREQ("", cvn_msg_get_body(m));
  cvn_msg_destroy(m);
}

TEST(MsgVars, IteratorSeesSnapshotAndOutboundOnly) {
  cvn_msg *m = cvn_msg_alloc();
  cvn_msg_set_var(m, "A", "1");
  cvn_msg_set_var_outbound(m, "B", "2");
  cvn_msg_var_iterator *it = cvn_msg_var_iterator_init(m);
  cvn_msg_set_var(m, "C", "3");  // after the snapshot
  const char *name, *value;
  // A was set without the outbound mark, so the first step passes over it and lands on B.
  ASSERT_EQ(1, cvn_msg_var_iterator_next_outbound(it, &name, &value));
  EXPECT_STREQ("B", name);
  EXPECT_STREQ("2", value);
  EXPECT_EQ(0, cvn_msg_var_iterator_next_outbound(it, &name, &value));
  cvn_msg_var_iterator_destroy(it);
  cvn_msg_destroy(m);
}

// Thousands of variables keep their first-set order through removals and re-sets, each found by
// any spelling of its name.
TEST(MsgVars, ManyVariablesKeepOrderThroughRemovals) {
  cvn_msg *m = cvn_msg_alloc();
  constexpr int N = 5000;
  for (int i = 0; i < N; ++i) cvn_msg_set_var(m, ("Hdr-" + std::to_string(i)).c_str(), std::to_string(i).c_str());
  for (int i = 0; i < N; i += 2) cvn_msg_set_var(m, ("HDR-" + std::to_string(i)).c_str(), nullptr);
  cvn_msg_set_var(m, "hdr-1", "again");  // a re-set keeps the place
  cvn_msg_set_var(m, "Hdr-0", "new");    // a removed name comes back last
  cvtest::msg_record r = cvtest::snapshot(m);
  ASSERT_EQ(static_cast<size_t>(N / 2 + 1), r.vars.size());
  EXPECT_EQ("Hdr-1", r.vars[0].name);
  EXPECT_EQ("again", r.vars[0].value);
  EXPECT_EQ("Hdr-3", r.vars[1].name);
  EXPECT_EQ("Hdr-0", r.vars.back().name);
  EXPECT_STREQ("4999", cvn_msg_get_var(m, "hDR-4999"));
  EXPECT_EQ(nullptr, cvn_msg_get_var(m, "Hdr-4998"));
  cvn_msg_destroy(m);
}

TEST(MsgVars, ValuesStayPutWhileOthersChange) {
  cvn_msg *m = cvn_msg_alloc();
  cvn_msg_set_var(m, "Short", "v");
  cvn_msg_set_var(m, "A-Longer-Header-Name", "a value longer than a small string");
  const char *small = cvn_msg_get_var(m, "short");
  const char *large = cvn_msg_get_var(m, "a-longer-header-name");
  for (int i = 0; i < 100; ++i) cvn_msg_set_var(m, ("Other-" + std::to_string(i)).c_str(), "x");
  cvn_msg_set_var(m, "Other-3", nullptr);
  EXPECT_STREQ("v", small);
  EXPECT_STREQ("a value longer than a small string", large);
  // A value set from the variable's own text, then one that outgrows it.
  cvn_msg_set_var(m, "Short", cvn_msg_get_var(m, "Short"));
  EXPECT_STREQ("v", cvn_msg_get_var(m, "SHORT"));
  cvn_msg_set_var(m, "SHORT", "now much longer than the first value");
  cvtest::msg_record r = cvtest::snapshot(m);
  ASSERT_EQ(101u, r.vars.size());
  EXPECT_EQ("Short", r.vars[0].name);
  EXPECT_EQ("now much longer than the first value", r.vars[0].value);
  EXPECT_STREQ("x", cvn_msg_get_var(m, "other-99"));
  cvn_msg_destroy(m);
}

// Names differ without regard to ASCII case only: the bytes next to the letters, and bytes past
// ASCII whose low bits look like letters, stay distinct at every place of a name.
TEST(MsgVars, OnlyAsciiLettersFoldWhereverTheyStand) {
  // In each of the first four pairs the bytes differ only in bit 0x20, as '@' (0x40) and '`'
  // (0x60) do, so a fold that merely set that bit would merge names that must stay apart. \xC1 and
  // \xE1 are 'A' and 'a' with the high bit set.
  struct pair_case {
    char a, b;
    bool same;
  } cases[] = {{'A', 'a', true},  {'Z', 'z', true},     {'@', '`', false},
               {'[', '{', false}, {'A', '\xC1', false}, {'a', '\xE1', false}};
  // A 20-byte name compared eight bytes at a time has two whole words and a tail of four, and the
  // loop puts the pair in each of them.
  for (size_t at = 0; at < 20; ++at) {
    for (const pair_case &c : cases) {
      cvn_msg *m = cvn_msg_alloc();
      std::string first(20, 'k'), second(20, 'k');
      first[at] = c.a;
      second[at] = c.b;
      cvn_msg_set_var(m, first.c_str(), "1");
      cvn_msg_set_var(m, second.c_str(), "2");
      // When the pair folds, the second set overwrites the first, so the first name reads 2 and
      // one variable is left; otherwise both stay and it reads 1.
      EXPECT_STREQ(c.same ? "2" : "1", cvn_msg_get_var(m, first.c_str())) << at << " " << c.a;
      EXPECT_EQ(c.same ? 1u : 2u, cvtest::snapshot(m).vars.size()) << at << " " << c.a;
      cvn_msg_destroy(m);
    }
  }
}

// A message keeps whatever it is given once the room inside it is used up: texts set again and
// again, then variables, all read back.
TEST(MsgVars, TextsAndVariablesBeyondTheRoomOfTheMessage) {
  cvn_msg *m = cvn_msg_alloc();
  std::string body;
  for (int i = 0; i < 64; ++i) {
    body += "body text " + std::to_string(i) + " ";
    ASSERT_EQ(0, cvn_msg_set_body(m, "%s", body.c_str()));
    ASSERT_EQ(0, cvn_msg_set_context(m, "context-%d-of-a-long-name", i));
  }
  for (int i = 0; i < 64; ++i)
    cvn_msg_set_var(m, ("Var-" + std::to_string(i)).c_str(), std::string(static_cast<size_t>(i) * 3, 'v').c_str());
  EXPECT_EQ(body, cvn_msg_get_body(m));
  EXPECT_STREQ("context-63-of-a-long-name", cvn_msg_get_context(m));
  // Starts at 1 because Var-0 got an empty value (0 * 3 letters), which leaves no variable: the
  // getter would return null, and a std::string must not be compared with that.
  for (int i = 1; i < 64; ++i)
    EXPECT_EQ(std::string(static_cast<size_t>(i) * 3, 'v'), cvn_msg_get_var(m, ("var-" + std::to_string(i)).c_str()));
  cvn_msg_destroy(m);
}

TEST(MsgVars, ReferencesFreeWithTheLast) {
  long before = cvtest::live_msgs();
  cvn_msg *m = cvn_msg_alloc();
  // Taking a reference returns the same pointer, and each reference needs its own cvn_msg_destroy.
  EXPECT_EQ(m, cvn_msg_ref(m));
  EXPECT_EQ(before + 1, cvtest::live_msgs());
  cvn_msg_destroy(m);
  EXPECT_EQ(before + 1, cvtest::live_msgs());
  cvn_msg_destroy(m);
  EXPECT_EQ(before, cvtest::live_msgs());
}

TEST_F(MsgQueue, RoutesInQueueOrderOnAHostThread) {
  rec_thread() = std::thread::id();
  for (const char *body : {"1", "2", "3"}) ASSERT_EQ(0, cvn_msg_queue(make_msg("q_ctx", "x", body)));
  ASSERT_TRUE(cvtest::wait_sent(3, WAIT_MS));
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  ASSERT_EQ(3u, sent.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("rec", sent[i].tech);
    EXPECT_EQ("rec:" + std::to_string(i + 1), sent[i].to);
  }
  EXPECT_NE(std::this_thread::get_id(), rec_thread().load());
  EXPECT_EQ(3u, cvtest::queued_msgs().size());
}

TEST_F(MsgQueue, MessagesAreReleasedAfterRouting) {
  // The queue takes over the reference from make_msg, so the test destroys nothing, yet the count
  // must come back for the routed message and for the dropped one.
  long before = cvtest::live_msgs();
  cvn_msg_queue(make_msg("q_ctx", "x", "a"));
  cvn_msg_queue(make_msg("no_such_ctx", "x", "b"));  // no dialplan: dropped with a warning
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  EXPECT_EQ(before, cvtest::live_msgs());
  EXPECT_EQ(1u, cvtest::sent_msgs().size());
}

TEST_F(MsgQueue, SendToUnknownTechnologyFailsAndReleases) {
  long before = cvtest::live_msgs();
  // cvn_msg_send consumes the message on failure too, so a caller must not destroy it after -1.
  EXPECT_EQ(-1, cvn_msg_send(make_msg("q_ctx", "x"), "nosuch:abc", nullptr));
  EXPECT_EQ(0, cvn_msg_send(make_msg("q_ctx", "x"), "REC:abc", "me"));
  EXPECT_EQ(before, cvtest::live_msgs());
  std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  // The failed send is recorded as well, which puts the one to REC at index 1.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("me", sent[1].from);
}

TEST_F(MsgQueue, TechnologyNamesAreUnique) {
  cvn_msg_tech other = {"REC", rec_send};
  // REC clashes with the registered rec because case is ignored. Unregistering fails too, so a
  // matching name in another object is not enough.
  EXPECT_EQ(-1, cvn_msg_tech_register(&other));
  EXPECT_EQ(-1, cvn_msg_tech_unregister(&other));
}

// Messages queued from several threads are each routed once, and each thread's own messages keep
// their order.
class MsgQueueConcurrency : public MsgQueue {};

TEST_F(MsgQueueConcurrency, QueueFromManyThreads) {
  constexpr int THREADS = 4, EACH = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i)
        cvn_msg_queue(make_msg("q_ctx", "x", (std::to_string(t) + "-" + std::to_string(i)).c_str()));
    });
  for (std::thread &t : threads) t.join();
  ASSERT_TRUE(cvtest::wait_sent(THREADS * EACH, WAIT_MS));
  std::vector<int> next(THREADS, 0);
  for (const cvtest::msg_record &r : cvtest::sent_msgs()) {
    // The address reads "rec:<thread>-<number>", so index 4 is the thread's digit; this holds only
    // while THREADS is at most 10.
    int t = r.to[4] - '0';
    // Threads may interleave freely, so each has its own expected number, and a lost, doubled or
    // reordered message breaks its sequence.
    EXPECT_EQ("rec:" + std::to_string(t) + "-" + std::to_string(next[t]), r.to);
    ++next[t];
  }
  for (int n : next) EXPECT_EQ(EACH, n);
}

}  // namespace
