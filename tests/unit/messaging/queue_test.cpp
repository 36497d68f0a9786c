// The receive queue behind the message technology: order, wake-ups, refusal once stopped, and
// the release of what is still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_network_handler2.h"

namespace {

// Feeds a queue through the host's message technology and reads it back one message at a time with
// a wait limit. The fixture starts and stops the queue around each of its tests and compares the
// count of live objects, which catches messages nobody released. The tests outside the fixture
// call init and destroy themselves, because they cover destroy without init, several senders at
// once and destroy while senders run.
struct cvn_msg *make_msg(const std::string &body) {
  struct cvn_msg *m = cvn_msg_alloc();
  cvn_msg_set_body(m, "%s", body.c_str());
  return m;
}

// Sends through the host's technology look-up, as MessageSend does.
int send_to_tech(const std::string &body) { return cvn_msg_send(make_msg(body), "moravi_phone:tova", nullptr); }

std::string read_body(int wait_ms) {
  struct cvn_msg *m = phone_network_handler2_read_msg(wait_ms);
  if (!m) return "<none>";
  std::string b = cvn_msg_get_body(m) ? cvn_msg_get_body(m) : "";
  cvn_msg_destroy(m);
  return b;
}

class PhoneQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before init, so whatever init itself allocates must also be gone after destroy.
    objects_before = cvtest::live_objects();
    ASSERT_EQ(phone_network_handler2_init(), 0);
  }
  void TearDown() override {
    phone_network_handler2_destroy();
    EXPECT_EQ(cvtest::live_objects(), objects_before);
  }
  long objects_before = 0;
};

TEST_F(PhoneQueue, MessagesAreReadInTheOrderQueued) {
  for (const char *b : {"one", "two", "three"}) ASSERT_EQ(send_to_tech(b), 0);
  EXPECT_EQ(read_body(1000), "one");
  EXPECT_EQ(read_body(1000), "two");
  EXPECT_EQ(read_body(1000), "three");
  EXPECT_EQ(read_body(10), "<none>");
}

TEST_F(PhoneQueue, WakeupEndsAWaitWithoutAMessage) {
  // The thread may call wakeup before the read starts waiting or during the wait; both orders must
  // end the read without a message.
  std::thread t([] { phone_network_handler2_wakeup(); });
  EXPECT_EQ(read_body(60000), "<none>");
  t.join();
  ASSERT_EQ(send_to_tech("after"), 0);
  EXPECT_EQ(read_body(1000), "after");
}

TEST_F(PhoneQueue, NodeAllocationFailureQueuesNothing) {
  cvtest::log_clear();
  // Built before the failure is armed, so the first allocation to fail lies inside the send. The
  // test does not free the message after the refusal; the object count in TearDown holds only if
  // the send path released it.
  struct cvn_msg *m = make_msg("lost");
  cvtest::alloc_fail_nth(1);
  EXPECT_NE(cvn_msg_send(m, "moravi_phone:tova", nullptr), 0);
  cvtest::alloc_fail_clear();
  EXPECT_EQ(phone_network_handler2_queued(), 0);
  EXPECT_EQ(cvtest::log_find_containing(4, "Memory Allocation Failure in function receive_msg").size(), 1u);
}

TEST_F(PhoneQueue, DestroyReleasesQueuedMessagesAndRunsTwice) {
  for (const char *b : {"a", "b"}) ASSERT_EQ(send_to_tech(b), 0);
  EXPECT_EQ(phone_network_handler2_queued(), 2);
  EXPECT_EQ(phone_network_handler2_destroy(), 0);
  EXPECT_EQ(phone_network_handler2_queued(), 0);
  EXPECT_EQ(phone_network_handler2_destroy(), 0);
  EXPECT_EQ(read_body(10), "<none>");
  EXPECT_NE(send_to_tech("late"), 0) << "the technology is gone";
}

// A burst far beyond the bound fills the queue to it and no further: the rest are refused back to
// the host, counted in one warning per 5 seconds, and every message taken is read in order.
TEST_F(PhoneQueue, ABurstBeyondTheBoundIsRefusedAndWhatWasTakenIsRead) {
  constexpr int BOUND = PHONE_RECEIVE_QUEUE_MAX;
  constexpr int BURST = 3 * BOUND;
  cvtest::clock_set(1800000000);
  cvtest::log_clear();
  const long live_before = cvtest::live_msgs();
  int accepted = 0;
  for (int i = 0; i < BURST; ++i) accepted += send_to_tech(std::to_string(i)) == 0;
  EXPECT_EQ(BOUND, accepted);
  EXPECT_EQ(BOUND, phone_network_handler2_queued());
  EXPECT_EQ(BOUND, cvtest::live_msgs() - live_before);  // the refused ones were released
  const std::string full =
      "The receive queue holds " + std::to_string(BOUND) + " messages; a phone message was refused (";
  EXPECT_EQ(1u, cvtest::log_find_containing(CVN_LOG_WARNING, full).size());
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, full + "1 refused in all).\n"));
  cvtest::clock_advance(5);
  EXPECT_NE(0, send_to_tech("late"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, full + std::to_string(BURST - BOUND + 1) + " refused in all).\n"));
  cvtest::clock_restore_real();

  for (int i = 0; i < BOUND; ++i) ASSERT_EQ(std::to_string(i), read_body(1000));
  EXPECT_EQ("<none>", read_body(10));
  EXPECT_EQ(0, send_to_tech("room again"));
  EXPECT_EQ("room again", read_body(1000));
}

TEST(PhoneQueueLifecycle, DestroyWithoutInitIsHarmless) {
  EXPECT_EQ(phone_network_handler2_destroy(), 0);
  EXPECT_EQ(phone_network_handler2_read_msg(0), nullptr);
}

TEST(PhoneQueueConcurrency, ManySendersOneReaderLoseNothing) {
  ASSERT_EQ(phone_network_handler2_init(), 0);
  constexpr int senders = 4, per_sender = 200;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; s++) {
    threads.emplace_back([s] {
      for (int i = 0; i < per_sender; i++) send_to_tech(std::to_string(s) + ":" + std::to_string(i));
    });
  }
  // next[s] is the number expected from sender s. Senders may interleave freely, but a body such
  // as "2:17" is right only after 2:0 to 2:16 have been read.
  std::vector<int> next(senders, 0);
  int got = 0;
  while (got < senders * per_sender) {
    std::string b = read_body(5000);
    ASSERT_NE(b, "<none>");
    int s = std::stoi(b.substr(0, b.find(':')));
    int i = std::stoi(b.substr(b.find(':') + 1));
    EXPECT_EQ(i, next[s]) << "each sender's messages stay in order";
    next[s] = i + 1;
    got++;
  }
  for (auto &t : threads) t.join();
  phone_network_handler2_destroy();
}

TEST(PhoneQueueConcurrency, DestroyWhileSendersRunNeverWritesToAClosedPipe) {
  cvtest::log_set_echo(false);
  const long objects_before = cvtest::live_objects();
  ASSERT_EQ(phone_network_handler2_init(), 0);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 3; s++) {
    threads.emplace_back([&] {
      // The conditional picks which counter to raise, so each send counts once: 3 threads of 300
      // sends give 900 however the race with destroy splits them.
      for (int i = 0; i < 300; i++) (send_to_tech("x") == 0 ? accepted : refused)++;
    });
  }
  phone_network_handler2_destroy();
  for (auto &t : threads) t.join();
  phone_network_handler2_destroy();
  EXPECT_EQ(accepted + refused, 900);
  EXPECT_EQ(phone_network_handler2_queued(), 0);
  // Once stopped nothing is queued, and whatever was queued before has been released.
  EXPECT_EQ(send_to_tech("late"), -1);
  EXPECT_EQ(phone_network_handler2_queued(), 0);
  EXPECT_EQ(cvtest::live_objects(), objects_before);
  cvtest::log_set_echo(true);
}

}  // namespace
