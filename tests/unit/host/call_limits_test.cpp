// Bounds on calls in progress: in all and to one peer, set in corvane.conf, and a call whose thread
// cannot be started. Each refusal is a manager error with its reason, and the host goes on placing
// calls once there is room again.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app.h"
#include "corvane/file.h"
#include "corvane/logger.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "silent_wav.h"

namespace {

constexpr const char *kTooManyCalls = "Response: Error\r\nMessage: Too many calls in progress\r\n\r\n";
constexpr const char *kTooManyToPeer = "Response: Error\r\nMessage: Too many calls in progress to this peer\r\n\r\n";

// TestHold(file): plays the file until its call is hung up or sent the stop key "0".
int test_hold(cvn_channel *chan, const char *data) {
  long offset = 0;
  return cvn_control_streamfile(chan, data, "", "", "0", "", "", 1000, &offset);
}

class CallLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    cvtest::alloc_fail_clear();
    stop();
  }
  void stop() {
    host_.stop();
    cvn_unregister_application("TestHold");
  }
  // Starts the host with peers a, b and c and these settings in corvane.conf ("": no file).
  void start(const std::string &settings) {
    host_.write_config("sip.conf",
                       "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[a]\nhost = 127.0.0.1\nport = 5997\n"
                       "[b]\nhost = 127.0.0.1\nport = 5998\n[c]\nhost = 127.0.0.1\nport = 5999\n");
    if (!settings.empty()) host_.write_config("corvane.conf", settings);
    ASSERT_TRUE(host_.start());
    ASSERT_EQ(0, cvn_register_application2("TestHold", test_hold, nullptr, nullptr, nullptr));
    file_ = host_.data_dir() + "/minute.wav";
    phone_support::write_wav(file_, 60000);
  }
  std::string originate(const std::string &peer) const {
    return cvtest::manager_run("Action: Originate\nChannel: SIP/" + peer + "\nApplication: TestHold\nData: " + file_ +
                               "\nAsync: true\n");
  }
  // The channel a successful Originate answer names, "" for any other answer.
  static std::string placed(const std::string &answer) {
    std::smatch m;
    const std::regex ok(
        "Response: Success\r\nMessage: Originate successfully queued\r\nChannel: (SIP/[a-c]-[0-9a-f]{8})\r\n\r\n");
    return std::regex_match(answer, m, ok) ? m[1].str() : std::string();
  }
  static bool wait_calls(size_t count) {
    const std::string line = std::to_string(count) + " active call" + (count == 1 ? "" : "s") + "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cvtest::cli("core show channels").find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  cvtest::host_fixture host_;
  std::string file_;
};

TEST_F(CallLimits, CallsInAllAndToOnePeerAreBoundedAsTheSettingsSay) {
  ASSERT_NO_FATAL_FAILURE(start("[calls]\nmaxcalls = 3\nmaxcallsperpeer = 2\n"));
  const std::string first = placed(originate("a"));
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(placed(originate("a")).empty());
  EXPECT_EQ(kTooManyToPeer, originate("a"));
  EXPECT_FALSE(placed(originate("b")).empty());
  EXPECT_EQ(kTooManyCalls, originate("b"));
  EXPECT_EQ(kTooManyCalls, originate("c"));
  EXPECT_EQ("Unable to place the call: Too many calls in progress\n",
            cvtest::cli("channel originate SIP/c TestHold " + file_));
  EXPECT_TRUE(wait_calls(3));

  // Once a call ends, its room is free again.
  cvtest::cli("channel dtmf " + first + " 0");
  ASSERT_TRUE(wait_calls(2));
  EXPECT_FALSE(placed(originate("c")).empty());
  EXPECT_EQ(kTooManyCalls, originate("a"));
}

// Without settings, and with settings the host cannot use (each logged with what it uses), a peer
// has at most four calls in progress.
TEST_F(CallLimits, UnusableSettingsAreLoggedAndTheDefaultsHold) {
  auto warning = [](const char *key, const char *value, int used) {
    return "corvane.conf: [calls] " + std::string(key) + " = '" + value +
           "' is not a whole number from 1 to 65536; using " + std::to_string(used) + "\n";
  };
  struct settings_case {
    const char *settings;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {}},
      {"[modules]\n", {}},
      {"[calls]\nmaxcalls = 0\nmaxcallsperpeer = four\n",
       {warning("maxcalls", "0", 256), warning("maxcallsperpeer", "four", 4)}},
      {"[calls]\nmaxcalls = 99999999999999999999\nmaxcallsperpeer = 65537\n",
       {warning("maxcalls", "99999999999999999999", 256), warning("maxcallsperpeer", "65537", 4)}},
      {"[calls]\nmaxcalls = -3\nmaxcallsperpeer = 4x\n",
       {warning("maxcalls", "-3", 256), warning("maxcallsperpeer", "4x", 4)}},
  };
  for (const settings_case &c : cases) {
    SCOPED_TRACE(c.settings);
    cvtest::log_clear();
    ASSERT_NO_FATAL_FAILURE(start(c.settings));
    std::vector<std::string> logged;
    for (const cvtest::log_entry &e : cvtest::log_find_containing(CVN_LOG_WARNING, "[calls]")) logged.push_back(e.text);
    EXPECT_EQ(c.warnings, logged);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(placed(originate("a")).empty()) << i;
    EXPECT_EQ(kTooManyToPeer, originate("a"));
    EXPECT_FALSE(placed(originate("b")).empty());
    stop();
    std::remove((host_.config_dir() + "/corvane.conf").c_str());
  }
}

TEST_F(CallLimits, ACallWithoutAThreadIsRefusedAndTheHostGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  cvtest::log_clear();
  cvtest::thread_fail_nth(1);
  EXPECT_EQ("Response: Error\r\nMessage: No thread could be started for the call\r\n\r\n", originate("a"));
  const std::vector<cvtest::log_entry> logged =
      cvtest::log_find_containing(CVN_LOG_WARNING, "Unable to start the thread of call SIP/a-");
  ASSERT_EQ(1u, logged.size());
  EXPECT_TRUE(std::regex_match(logged[0].text, std::regex("Unable to start the thread of call SIP/a-[0-9a-f]{8}: "
                                                          "Resource temporarily unavailable\n")))
      << logged[0].text;
  EXPECT_EQ("Channel                          State    Application(Data)\n0 active calls\n",
            cvtest::cli("core show channels"));
  EXPECT_FALSE(placed(originate("a")).empty());
  EXPECT_TRUE(wait_calls(1));
}

}  // namespace
