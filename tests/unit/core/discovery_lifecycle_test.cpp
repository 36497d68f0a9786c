// Discovery's lifetime: start, failures on the way up, the daemon going away, and the stop step.
#include "discovery_fake.h"
#include "scoped_lock.h"

namespace {

// Takes discovery through start, failed start, reconnection and stop, and checks its snapshot
// against the calls the fake recorded. A failure is set in fake_ before the step it should hit.
// The discovery thread is real: tests compare cvn_thread_count() with its value before the start,
// and use eventually() where the thread ends by itself. Direct calls of phone_discovery_stop()
// hold avlock; tests without one leave the stop to TearDown.
const std::string kNoClient = "Could not create Avahi client.\n";

TEST_F(DiscoveryFixture, StartRunsThePollLoopOnItsThreadWithAClient) {
  int threads = cvn_thread_count();
  start();
  phone_discovery_state s = phone_discovery_snapshot();
  EXPECT_TRUE(phone_discovery_running());
  EXPECT_TRUE(s.thread_started);
  EXPECT_TRUE(s.thread_active);
  EXPECT_TRUE(s.cond_exists);
  EXPECT_NE(s.client, nullptr);
  EXPECT_EQ(cvn_thread_count(), threads + 1);
}

TEST_F(DiscoveryFixture, ClientThatCannotBeCreatedStopsDiscoveryAndTheNextStartTriesAgain) {
  // Just the first creation fails; the queue is then empty, so the start further down gets its
  // client.
  fake_.client_new_fails = {true};
  start();
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, kNoClient), 1u);
  EXPECT_EQ(cvtest::log_entries().size(), 1u);
  phone_discovery_state s = phone_discovery_snapshot();
  EXPECT_FALSE(phone_discovery_running());
  EXPECT_FALSE(s.thread_started);
  EXPECT_FALSE(s.cond_exists);
  EXPECT_EQ(s.client, nullptr);

  start_running();
  EXPECT_EQ(fake_.added.size(), 1u);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, kNoClient), 1u);
}

TEST_F(DiscoveryFixture, PollObjectThatCannotBeCreatedLeavesDiscoveryOffSilently) {
  fake_.poll_new_fails = true;
  start();
  EXPECT_FALSE(phone_discovery_running());
  // The poll object comes before the client, so without it no client is attempted.
  EXPECT_EQ(fake_.client_new_calls, 0);
  EXPECT_TRUE(cvtest::log_entries().empty());
}

TEST_F(DiscoveryFixture, ThreadThatCannotBeStartedMakesNoClientAndStopFreesThePollObject) {
  fake_.thread_create_fails = true;
  start();
  // Discovery counts as running even without its thread, so a stop is still due to release the
  // poll object.
  EXPECT_TRUE(phone_discovery_running());
  EXPECT_EQ(fake_.client_new_calls, 0);
  // The fake's state says running by default, so it is the missing client that keeps this from
  // publishing.
  republish("Moravi Phone Config Server");
  EXPECT_TRUE(fake_.added.empty());
  {
    phone_scoped_lock guard(&avlock);
    phone_discovery_stop();
  }
  phone_discovery_state s = phone_discovery_snapshot();
  EXPECT_EQ(s.poll, nullptr);
  EXPECT_FALSE(s.cond_exists);
}

TEST_F(DiscoveryFixture, DisconnectReplacesTheClientAndPublishesWhenTheNewOneRuns) {
  start_running();
  AvahiClient *old_client = phone_discovery_snapshot().client;
  AvahiEntryGroup *old_group = phone_discovery_snapshot().group;
  // The failure state carries no reason; discovery learns it from client_errno, so the error must
  // be set before the callback.
  fake_.client_error = AVAHI_ERR_DISCONNECTED;
  client_state(AVAHI_CLIENT_FAILURE);
  phone_discovery_state s = phone_discovery_snapshot();
  EXPECT_EQ(fake_.client_new_calls, 2);
  EXPECT_NE(s.client, nullptr);
  EXPECT_NE(s.client, old_client);
  EXPECT_EQ(s.group, nullptr);
  EXPECT_EQ(fake_.clients_freed, std::vector<void *>{old_client});
  EXPECT_EQ(fake_.groups_freed, std::vector<void *>{old_group});

  fake_.client_error = 0;
  client_state(AVAHI_CLIENT_S_RUNNING);
  // One record from each client.
  EXPECT_EQ(fake_.added.size(), 2u);
}

TEST_F(DiscoveryFixture, FailureOtherThanDisconnectChangesNothing) {
  start_running();
  fake_.client_error = AVAHI_ERR_DBUS_ERROR;
  client_state(AVAHI_CLIENT_FAILURE);
  EXPECT_EQ(fake_.client_new_calls, 1);
  EXPECT_TRUE(fake_.clients_freed.empty());
  EXPECT_NE(phone_discovery_snapshot().group, nullptr);
}

TEST_F(DiscoveryFixture, FailedReconnectionEndsTheThreadAndUnloadFreesEachThingOnce) {
  start_running();
  AvahiClient *old_client = phone_discovery_snapshot().client;
  // Set after start_running(), so the first client is made and the replacement fails.
  fake_.client_new_fails = {true};
  fake_.client_error = AVAHI_ERR_DISCONNECTED;
  client_state(AVAHI_CLIENT_FAILURE);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, kNoClient), 1u);
  // The thread leaves the loop in its own time, so the state below can be checked only after this
  // wait.
  EXPECT_TRUE(eventually([] { return phone_discovery_snapshot().thread_left_loop; }));
  phone_discovery_state s = phone_discovery_snapshot();
  EXPECT_FALSE(s.thread_active);
  EXPECT_EQ(s.client, nullptr);
  EXPECT_EQ(s.group, nullptr);
  EXPECT_TRUE(phone_discovery_running());  // stays off until unload

  // client_state() left the fake at failure. With running restored, the absent client is what
  // stops the republish.
  fake_.state = AVAHI_CLIENT_S_RUNNING;
  republish("Moravi Phone Config Server");
  EXPECT_EQ(fake_.added.size(), 1u);

  {
    phone_scoped_lock guard(&avlock);
    phone_discovery_stop();  // does not wait for the thread that already left
  }
  // The failed reconnection had already freed both; stop must not free them again.
  EXPECT_EQ(fake_.clients_freed, std::vector<void *>{old_client});
  EXPECT_EQ(fake_.groups_freed.size(), 1u);
}

TEST_F(DiscoveryFixture, StopFreesGroupWithoutResetThenClientThenPollObject) {
  int threads = cvn_thread_count();
  start_running();
  // Taken before the stop, so resets made while publishing do not count.
  int resets = fake_.resets;
  {
    phone_scoped_lock guard(&avlock);
    phone_discovery_stop();
  }
  phone_discovery_state s = phone_discovery_snapshot();
  EXPECT_EQ(fake_.resets, resets);
  EXPECT_EQ(fake_.groups_freed.size(), 1u);
  EXPECT_EQ(fake_.clients_freed.size(), 1u);
  EXPECT_EQ(s.client, nullptr);
  EXPECT_EQ(s.group, nullptr);
  EXPECT_EQ(s.poll, nullptr);
  EXPECT_FALSE(s.thread_started);
  // The thread is gone by the time stop returns.
  EXPECT_EQ(cvn_thread_count(), threads);
}

// The host thread's steps meet the discovery thread sleeping in poll() or waking from it.
class DiscoveryConcurrency : public DiscoveryFixture {};

TEST_F(DiscoveryConcurrency, StartRepublishStopCycles) {
  int threads = cvn_thread_count();
  for (int i = 0; i < 50; ++i) {
    start_running();
    republish("Moravi Phone Config Server");
    // Held to the end of the round and released before the next start_running() takes avlock
    // again.
    phone_scoped_lock guard(&avlock);
    phone_discovery_stop();
  }
  // Each of the 50 rounds commits twice, once on running and once on republish.
  EXPECT_EQ(fake_.commits, 100);
  EXPECT_EQ(cvn_thread_count(), threads);
}

}  // namespace
