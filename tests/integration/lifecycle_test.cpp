// The module loaded into the host: what load registers, what reload keeps, and that every load
// that fails part-way can be unloaded without leaving anything behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "corvane/lock.h"
#include "corvane/logger.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"

namespace {

// Each test loads the module into a fresh in-process host and compares what the host lists before,
// during and after. SetUp records the live object and thread counts once the host runs but before
// the module is loaded, and expect_nothing_left measures against those two numbers after an
// unload. The reload test uses the thread count and a recognisable service name to tell kept state
// from replaced state. The last test repeats load and unload with a different allocation failing
// each time.
constexpr const char *kModule = "res_moravi_phone";

bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    host_.write_config("res_moravi_phone.conf", "[general]\nservice_discovery_enabled=no\n");
    ASSERT_TRUE(host_.start());
    cvtest::set_fully_booted(true);
    // The baselines must be taken after the host has started, or its own objects and threads would
    // count as leftovers of the module.
    objects_before_ = cvtest::live_objects();
    threads_before_ = cvn_thread_count();
  }
  // The module goes before the host it is registered with. Clearing the allocation failure here
  // keeps one armed by a test that ended early from reaching the next test.
  void TearDown() override {
    cvtest::module_unload_all();
    cvtest::alloc_fail_clear();
    cvtest::set_fully_booted(false);
    host_.stop();
  }

  void expect_nothing_left() {
    // Threads may take a moment to end, so this waits up to five seconds. It comes before the
    // object count because a thread still running could hold objects alive.
    EXPECT_TRUE(cvtest::wait_thread_count_at_most(threads_before_, 5000));
    EXPECT_EQ(cvtest::live_objects(), objects_before_);
    EXPECT_FALSE(has(cvtest::cli_commands(), "moravi_phones show settings"));
    for (const char *app : {"MoraviControlPlayback", "MoraviVoicemailPlayback"})
      EXPECT_FALSE(has(cvtest::applications(), app)) << app;
  }

  cvtest::host_fixture host_;
  long objects_before_ = 0;
  int threads_before_ = 0;
};

TEST_F(LifecycleTest, LoadRegistersCommandsAndVersionsUnloadRemovesThem) {
  ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));
  auto commands = cvtest::cli_commands();
  for (const char *c : {"moravi_phones show settings", "moravi_phones show version", "moravi_phones show firmware"})
    EXPECT_TRUE(has(commands, c)) << c;
  for (const char *app : {"MoraviControlPlayback", "MoraviVoicemailPlayback"})
    EXPECT_TRUE(has(cvtest::applications(), app)) << app;
  EXPECT_EQ(cvtest::cli("moravi_phones show version"), "Moravi Phone Module for Corvane Version 10.0_1.0.1\n");
  EXPECT_EQ(cvtest::cli_usage("moravi_phones show settings"), "Usage moravi_phones show settings\n");
  EXPECT_EQ(cvtest::cli_summary("moravi_phones show version"), "moravi_phones show version");

  auto versions = cvtest::file_versions();
  const std::pair<const char *, const char *> expected[] = {
      {"res_moravi_phone.cpp", "$Revision: 360 $"},
      {"phone_network_handler2.cpp", "$Revision: 224 $"},
      {"phone_message.cpp", "$Revision: 370 $"},
      {"phone_crypto.cpp", "$Revision: 275 $"},
      {"phone_users.cpp", "$Revision: 363 $"},
      {"phone_apps.cpp", "$Revision: 284 $"},
      {"phone_utils.cpp", "$Revision: 228 $"},
      {"phone_method_internal_api.cpp", "$Revision: 248 $"},
      {"phone_method_internal_api_tests.cpp", "$Revision: 297 $"},
      {"reqresp_parser.cpp", "$Revision: 373 $"},
  };
  // Indexing a map adds an empty entry for a missing key, so a file that is absent fails here on
  // its revision. The size check after the loop then reveals only entries beyond the list.
  for (const auto &[file, rev] : expected) EXPECT_EQ(versions[file], rev) << file;
  EXPECT_EQ(versions.size(), std::size(expected)) << "no file versions beyond these";

  ASSERT_TRUE(cvtest::module_unload(kModule));
  expect_nothing_left();
  EXPECT_TRUE(cvtest::file_versions().empty());
}

// A CA certificate file that cannot serve is named with its reason at load and again at every
// reload, so the administrator is not left with handshakes that blame the phones.
TEST_F(LifecycleTest, UnusableCaCertificateIsNamedAtLoadAndReload) {
  const std::string path = host_.config_dir() + "/moravi_phones_ca.pem";
  const std::string pem_2100 =
      "-----BEGIN CERTIFICATE-----\n" + std::string(2048, 'A') + "\n-----END CERTIFICATE-----\n";
  struct {
    const char *name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"missing", [] {}, "cannot be read (No such file or directory)"},
      {"directory", [&] { std::filesystem::create_directory(path); }, "cannot be read (Is a directory)"},
      {"garbage", [&] { host_.write_config("moravi_phones_ca.pem", "not a certificate\n"); },
       "is not a PEM certificate"},
      {"empty", [&] { host_.write_config("moravi_phones_ca.pem", ""); }, "is not a PEM certificate"},
      {"too large", [&] { host_.write_config("moravi_phones_ca.pem", pem_2100); },
       "is " + std::to_string(pem_2100.size()) + " bytes, at most 2047 are kept"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    const std::string line =
        "Trusted CA certificate " + path + " " + c.error + ": no phone can complete a handshake.\n";
    cvtest::log_clear();
    ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));
    EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, line), 1u);
    cvtest::module_reload(kModule);
    EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, line), 2u);
    ASSERT_TRUE(cvtest::module_unload(kModule));
  }
  std::filesystem::remove_all(path);
}

TEST_F(LifecycleTest, ReloadWithInvalidSettingsFailsButKeepsRunning) {
  host_.write_config("res_moravi_phone.conf", "[general]\nservice_name=first\nservice_discovery_enabled=no\n");
  ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));
  int threads = cvn_thread_count();
  EXPECT_TRUE(cvtest::module_reload(kModule));
  EXPECT_EQ(cvn_thread_count(), threads);  // no second service thread

  host_.write_config("res_moravi_phone.conf", "not a configuration line\n");
  cvtest::log_clear();
  EXPECT_FALSE(cvtest::module_reload(kModule));
  EXPECT_NE(cvtest::cli("moravi_phones show settings").find("Service Name: first\n"), std::string::npos);
  EXPECT_EQ(cvn_thread_count(), threads);
  const std::string path = host_.config_dir() + "/res_moravi_phone.conf";
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, "Configuration file " + path +
                                                 " is invalid (see the line named above): the settings, phones and "
                                                 "lines of its last load stay in force.\n"),
            1u);
  EXPECT_FALSE(cvtest::log_find_containing(CVN_LOG_WARNING, path + ", line 1:").empty());
}

TEST_F(LifecycleTest, FirstLoadWithoutSettingsFileGoesOnWithEmptySettings) {
  const std::string path = host_.config_dir() + "/res_moravi_phone.conf";
  std::remove(path.c_str());
  cvtest::log_clear();
  ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, "Configuration file " + path +
                                                 " cannot be read (No such file or directory): the module serves no "
                                                 "phone until it loads.\n"),
            1u);
  std::string out = cvtest::cli("moravi_phones show settings");
  EXPECT_NE(out.find("Service Discovery: Disabled\n"), std::string::npos);
  EXPECT_NE(out.find("File Directory: \n"), std::string::npos);
  EXPECT_NE(out.find("Registration Port: \n"), std::string::npos);
}

// Every allocation of the load fails in turn: a load either succeeds or fails cleanly, and after
// the unload that follows nothing the module made is left alive.
TEST_F(LifecycleTest, EveryFailedAllocationDuringLoadUnwindsCleanly) {
  // With n = 1 the first allocation fails, with n = 2 the second, and so on. Once n is larger than
  // the number of allocations a load makes, the load succeeds and the round checks an ordinary
  // unload.
  for (int n = 1; n <= 150; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    cvtest::alloc_fail_nth(n);
    bool loaded = cvtest::module_load(MORAVI_MODULE_PATH);
    // Disarmed before the unload, so that a failure not yet used up hits neither the unload nor
    // the checks.
    cvtest::alloc_fail_clear();
    if (loaded) {
      ASSERT_TRUE(cvtest::module_unload(kModule));
    }
    expect_nothing_left();
    // The baselines are not taken again between rounds, so one leak would make every later round
    // fail too; stopping here leaves the trace at the allocation that caused it.
    if (HasFailure()) return;
  }
}

}  // namespace
