// A stand-in for the mDNS daemon side of the client library: clients and entry groups are tokens
// whose calls are recorded, while the poll loop, TXT lists and alternative names are the real
// library's. Tests drive the client and group callbacks as the library would, with avlock held.
#pragma once

#include <avahi-common/error.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "corvane_testing.h"
#include "phone_discovery.h"
#include "phone_discovery_avahi.h"
#include "phone_settings.h"
#include "scoped_lock.h"

// Puts recording functions in place of the library calls that would reach the daemon, and gives
// tests a fixture that installs them before a test and restores the real table after it. A test
// sets failures and states in fake_, moves discovery along with the static helpers, which take the
// needed lock themselves, and then reads the recorded calls or phone_discovery_snapshot(). The
// fakes call back only while a client or group is being made; later states come from
// client_state() and group_state(). Each fake dereferences g_fake, so none may run before SetUp or
// after TearDown.
struct fake_published {
  std::string name;
  std::string type;
  int interface;
  int protocol;
  bool default_domain_and_host;
  uint16_t port;
  std::vector<std::string> txt;  // sorted
};

struct fake_avahi {
  // Tokens handed out as clients and groups.
  char clients[8];
  // A token is the address of one byte, whose content is not read. The counters wrap, so a ninth
  // client or a seventeenth group gets an address handed out before.
  char groups[16];
  int clients_made = 0;
  int groups_made = 0;

  // Counts failed attempts too, while clients_made counts those that got a token.
  int client_new_calls = 0;
  std::deque<bool> client_new_fails;  // per call; missing entries succeed
  // What client_get_state answers for any client. It is separate from the callbacks: after start()
  // alone it already says running, though the callback has reported just connecting.
  AvahiClientState state = AVAHI_CLIENT_S_RUNNING;
  int client_error = 0;
  std::vector<void *> clients_freed;

  bool group_new_fails = false;
  // One flag for all groups. Making, resetting or freeing a group sets it and a commit clears it;
  // an add leaves it alone.
  bool group_empty = true;
  std::deque<int> add_results;  // per call; missing entries succeed
  // Holds every attempt, including those add_results makes fail, so commits tells whether a record
  // was really published.
  std::vector<fake_published> added;
  int commits = 0;
  int resets = 0;
  std::vector<void *> groups_freed;

  bool poll_new_fails = false;
  bool thread_create_fails = false;
};

inline fake_avahi *g_fake;

inline AvahiClient *fake_client_new(const AvahiPoll *, AvahiClientFlags flags, AvahiClientCallback cb, void *,
                                    int *error) {
  EXPECT_EQ(flags, AVAHI_CLIENT_NO_FAIL);
  ++g_fake->client_new_calls;
  // An entry is used up by one call: {true} fails the next creation and lets the one after it
  // succeed.
  bool fail = !g_fake->client_new_fails.empty() && g_fake->client_new_fails.front();
  if (!g_fake->client_new_fails.empty()) g_fake->client_new_fails.pop_front();
  if (fail) {
    *error = AVAHI_ERR_NO_DAEMON;
    return nullptr;
  }
  auto *client = reinterpret_cast<AvahiClient *>(&g_fake->clients[g_fake->clients_made++ % 8]);
  // The callback runs before the caller has the returned pointer, so it can rely on its client
  // argument alone.
  cb(client, AVAHI_CLIENT_CONNECTING, nullptr);  // as the library does before returning
  return client;
}
inline AvahiClientState fake_client_get_state(AvahiClient *) { return g_fake->state; }
inline int fake_client_errno(AvahiClient *) { return g_fake->client_error; }
inline void fake_client_free(AvahiClient *c) { g_fake->clients_freed.push_back(c); }

inline AvahiEntryGroup *fake_group_new(AvahiClient *, AvahiEntryGroupCallback cb, void *) {
  if (g_fake->group_new_fails) return nullptr;
  auto *group = reinterpret_cast<AvahiEntryGroup *>(&g_fake->groups[g_fake->groups_made++ % 16]);
  g_fake->group_empty = true;
  cb(group, AVAHI_ENTRY_GROUP_UNCOMMITED, nullptr);
  return group;
}
inline int fake_group_is_empty(AvahiEntryGroup *) { return g_fake->group_empty ? 1 : 0; }
inline int fake_group_add(AvahiEntryGroup *, AvahiIfIndex iface, AvahiProtocol proto, AvahiPublishFlags,
                          const char *name, const char *type, const char *domain, const char *host, uint16_t port,
                          AvahiStringList *txt) {
  // The flag is true only if both domain and host were left to the library.
  fake_published p{name, type, iface, proto, domain == nullptr && host == nullptr, port, {}};
  for (AvahiStringList *l = txt; l; l = avahi_string_list_get_next(l))
    p.txt.emplace_back(reinterpret_cast<const char *>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
  // Makes comparisons independent of the list's order; expected lists must be written sorted too,
  // "serviceType=" before "sipUrl=".
  std::sort(p.txt.begin(), p.txt.end());
  g_fake->added.push_back(p);
  int res = 0;
  if (!g_fake->add_results.empty()) {
    res = g_fake->add_results.front();
    g_fake->add_results.pop_front();
  }
  return res;
}
inline int fake_group_commit(AvahiEntryGroup *) {
  ++g_fake->commits;
  g_fake->group_empty = false;
  return 0;
}
inline int fake_group_reset(AvahiEntryGroup *) {
  ++g_fake->resets;
  g_fake->group_empty = true;
  return 0;
}
inline int fake_group_free(AvahiEntryGroup *g) {
  g_fake->groups_freed.push_back(g);
  g_fake->group_empty = true;
  return 0;
}
inline AvahiClient *fake_group_get_client(AvahiEntryGroup *) {
  // The newest client: after one creation (1 + 7) % 8 is 0, after eight it is 7. Adding 7 instead
  // of subtracting 1 keeps the index from going negative.
  return reinterpret_cast<AvahiClient *>(&g_fake->clients[(g_fake->clients_made + 7) % 8]);
}
inline AvahiSimplePoll *fake_poll_new() {
  return g_fake->poll_new_fails ? nullptr : phone_avahi_real().simple_poll_new();
}
inline int fake_thread_create(pthread_t *t) {
  // Like pthread_create, reports failure by returning the error number.
  return g_fake->thread_create_fails ? EAGAIN : phone_avahi_real().thread_create(t);
}

// Installs the fake for one test; the settings are those a settings file without keys gives.
class DiscoveryFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cvn_mutex_init(&module_cfg_lock); }

  void SetUp() override {
    g_fake = &fake_;
    // Copies the whole real table first, so entries not replaced below keep calling the library.
    phone_avahi = phone_avahi_real();
    phone_avahi.simple_poll_new = fake_poll_new;
    phone_avahi.client_new = fake_client_new;
    phone_avahi.client_get_state = fake_client_get_state;
    phone_avahi.client_errno = fake_client_errno;
    phone_avahi.client_free = fake_client_free;
    phone_avahi.entry_group_new = fake_group_new;
    phone_avahi.entry_group_is_empty = fake_group_is_empty;
    phone_avahi.entry_group_add_service_strlst = fake_group_add;
    phone_avahi.entry_group_commit = fake_group_commit;
    phone_avahi.entry_group_reset = fake_group_reset;
    phone_avahi.entry_group_free = fake_group_free;
    phone_avahi.entry_group_get_client = fake_group_get_client;
    phone_avahi.thread_create = fake_thread_create;
    settings([](phone_module_config &c) {
      // Starts from a fresh configuration, so settings made by one test do not reach the next.
      c = phone_module_config{};
      c.auth_flags = 1;
      c.service_discovery_enabled = 1;
      strcpy(c.registration_port, "5060");
      strcpy(c.service_name, "Moravi Phone Config Server");
    });
    cvtest::log_clear();
  }

  void TearDown() override {
    {
      phone_scoped_lock guard(&avlock);
      // Stops while the fakes are still installed, because stopping frees the group and client
      // through them. Skipped when the test stopped discovery itself or it never came up.
      if (phone_discovery_running()) phone_discovery_stop();
    }
    phone_discovery_state s = phone_discovery_snapshot();
    EXPECT_EQ(s.poll, nullptr);
    EXPECT_FALSE(s.thread_started);
    EXPECT_FALSE(s.cond_exists);
    phone_avahi = phone_avahi_real();
    g_fake = nullptr;
  }

  static void settings(const std::function<void(phone_module_config &)> &change) {
    phone_scoped_lock guard(&module_cfg_lock);
    change(module_cfg);
  }

  static void start() {
    phone_scoped_lock guard(&avlock);
    phone_discovery_start();
  }
  static void republish(const char *name) {
    phone_scoped_lock guard(&avlock);
    phone_discovery_republish(name);
  }
  static void client_state(AvahiClientState state) {
    phone_scoped_lock guard(&avlock);
    // Set before the callback, so that client_get_state agrees with the state being reported.
    g_fake->state = state;
    av_client_cb(phone_discovery_snapshot().client, state, nullptr);
  }
  static void group_state(AvahiEntryGroupState state) {
    phone_scoped_lock guard(&avlock);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) g_fake->group_empty = true;  // the daemon drops the entries
    av_group_cb(phone_discovery_snapshot().group, state, nullptr);
  }
  // Starts discovery and lets the client report running.
  static void start_running() {
    start();
    client_state(AVAHI_CLIENT_S_RUNNING);
  }

  std::vector<std::string> added_names() const {
    std::vector<std::string> names;
    for (const fake_published &p : fake_.added) names.push_back(p.name);
    return names;
  }

  // Tests the condition before the deadline, so one that already holds returns at once. Gives up
  // with false after ten seconds instead of hanging the run.
  template <typename Pred>
  static bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // GoogleTest builds a new fixture object for each test, so the records start empty.
  fake_avahi fake_;
};
