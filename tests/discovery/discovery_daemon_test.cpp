// The module loaded into the host publishes its service through a real mDNS daemon on loopback,
// and follows reloads, a competing publisher, a daemon restart and unload.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "corvane/lock.h"
#include "corvane/logger.h"
#include "corvane_testing.h"
#include "mdns_daemons.h"

namespace {

constexpr const char *kModule = "res_moravi_phone";
constexpr const char *kType = "_moraviproxy._udp";
constexpr const char *kDefaultName = "Moravi Phone Config Server";
const std::string kNoClient = "Could not create Avahi client.\n";

// A host keeps the mDNS client library, and the bus library under it, for its whole life; so does
// this program, across every load and unload of the module. Their process-wide state (the bus
// address, read once) then lives as long as in a host.
[[maybe_unused]] void *const kClientLibrary = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_NODELETE);

// The bus runs for the whole program; each test starts its own mDNS daemon.
mdns_daemons *g_daemons;

class bus_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_daemons = new mdns_daemons;
    ASSERT_TRUE(g_daemons->start_bus()) << "the private message bus did not start";
  }
  void TearDown() override {
    delete g_daemons;
    g_daemons = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment *const kBus = ::testing::AddGlobalTestEnvironment(new bus_environment);

bool in_ci() {
  const char *ci = getenv("CI");
  return ci && strcmp(ci, "true") == 0;
}

class DiscoveryDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    std::string why;
    if (!daemons_.start_mdns(&why)) {
      // A machine without the daemon may skip these tests; CI may not, or it could pass without them.
      if (in_ci()) FAIL() << "CI=true and the mDNS daemon did not start: " << why;
      GTEST_SKIP() << why;
    }
    settings("");
    ASSERT_TRUE(host_.start());
    cvtest::set_fully_booted(true);
    threads_before_ = cvn_thread_count();
  }
  void TearDown() override {
    cvtest::module_unload_all();
    cvtest::set_fully_booted(false);
    host_.stop();
    for (pid_t pid : publishers_) mdns_daemons::stop_process(pid);
    daemons_.stop_mdns();
  }

  void settings(const std::string &lines) { host_.write_config("res_moravi_phone.conf", "[general]\n" + lines); }

  void load() { ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH)); }

  std::optional<browsed_service> find(const std::string &name) const {
    for (const browsed_service &s : daemons_.browse(kType))
      if (s.name == name) return s;
    return std::nullopt;
  }
  // Waits until `name` is published with that port and those TXT records (sorted).
  bool published(const std::string &name, int port, const std::vector<std::string> &txt) const {
    return within_seconds(20, [&] {
      auto s = find(name);
      return s && s->type == kType && s->port == port && s->txt == txt;
    });
  }
  bool withdrawn(const std::string &name) const {
    return within_seconds(20, [&] { return !find(name); });
  }

  mdns_daemons &daemons_ = *g_daemons;
  cvtest::host_fixture host_;
  std::vector<pid_t> publishers_;
  int threads_before_ = 0;
};

TEST_F(DiscoveryDaemonTest, PublishesFromTheSettingsAndReloadRepublishes) {
  settings("registration_address=127.0.0.1\nregistration_port=5070\nservice_name=Lab Config\n");
  load();
  EXPECT_TRUE(published("Lab Config", 5070, {"serviceType=corvane", "sipUrl=sip:proxy@127.0.0.1:5070"}));

  settings("");
  EXPECT_TRUE(cvtest::module_reload(kModule));
  EXPECT_TRUE(published(kDefaultName, 5060, {"serviceType=corvane"}));
  EXPECT_TRUE(withdrawn("Lab Config"));
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, kNoClient), 0u);
}

TEST_F(DiscoveryDaemonTest, DisablingWithdrawsAndEnablingPublishesWithoutRestart) {
  load();
  ASSERT_TRUE(published(kDefaultName, 5060, {"serviceType=corvane"}));
  int threads = cvn_thread_count();

  settings("service_discovery_enabled=no\n");
  EXPECT_TRUE(cvtest::module_reload(kModule));
  EXPECT_TRUE(withdrawn(kDefaultName));

  settings("service_discovery_enabled=yes\n");
  EXPECT_TRUE(cvtest::module_reload(kModule));
  EXPECT_TRUE(published(kDefaultName, 5060, {"serviceType=corvane"}));
  EXPECT_EQ(cvn_thread_count(), threads);
}

TEST_F(DiscoveryDaemonTest, NameTakenByAnotherPublisherGivesTheNextAlternative) {
  pid_t other = daemons_.publish(kDefaultName, kType, 5999);
  ASSERT_GT(other, 0);
  publishers_.push_back(other);
  ASSERT_TRUE(published(kDefaultName, 5999, {}));

  load();
  EXPECT_TRUE(published(std::string(kDefaultName) + " #2", 5060, {"serviceType=corvane"}));
  EXPECT_TRUE(published(kDefaultName, 5999, {}));
}

TEST_F(DiscoveryDaemonTest, DaemonRestartLeadsToANewClientThatPublishesAgain) {
  load();
  ASSERT_TRUE(published(kDefaultName, 5060, {"serviceType=corvane"}));
  daemons_.stop_mdns();
  std::string why;
  ASSERT_TRUE(daemons_.start_mdns(&why)) << why;
  EXPECT_TRUE(published(kDefaultName, 5060, {"serviceType=corvane"}));
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, kNoClient), 0u);
}

TEST_F(DiscoveryDaemonTest, UnloadWithdrawsAndLeavesNoModuleThread) {
  load();
  ASSERT_TRUE(published(kDefaultName, 5060, {"serviceType=corvane"}));
  ASSERT_TRUE(cvtest::module_unload(kModule));
  EXPECT_TRUE(withdrawn(kDefaultName));
  EXPECT_TRUE(cvtest::wait_thread_count_at_most(threads_before_, 5000));
}

// Without any message bus the client cannot be made: the load says so once and goes on.
TEST(DiscoveryWithoutBus, LoadLogsOnceAndGoesOn) {
  cvtest::log_set_echo(false);
  g_daemons->stop_bus();
  cvtest::host_fixture host;
  host.write_config("res_moravi_phone.conf", "[general]\n");
  ASSERT_TRUE(host.start());
  int threads = cvn_thread_count();
  cvtest::log_clear();
  ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, kNoClient), 1u);
  ASSERT_TRUE(cvtest::module_unload(kModule));
  EXPECT_TRUE(cvtest::wait_thread_count_at_most(threads, 5000));
  host.stop();
  EXPECT_TRUE(g_daemons->start_bus());
}

}  // namespace
