// The module unloaded while a call runs its playback application: the unload hangs the call up and
// returns once the application has, so no code of the module runs after its file is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "corvane/logger.h"
#include "corvane_testing.h"
#include "udp_peer.h"

namespace {

TEST(UnloadDuringCall, HangsUpTheCallsThatRunTheModulesApplication) {
  phone_support::udp_peer phone;
  cvtest::host_fixture host;
  host.write_config("sip.conf", "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[6001]\nhost = 127.0.0.1\nport = " +
                                    std::to_string(phone.port()) + "\n");
  host.write_config("voicemail.conf", "[default]\n6001 => 1234,Demo\n");
  host.write_config("res_moravi_phone.conf", "[general]\nservice_discovery_enabled=no\n");
  ASSERT_TRUE(host.start());
  ASSERT_EQ(0, cvtest::cli_run("voicemail deposit 6001@default INBOX 60 Bob <77>").status);
  ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));

  const std::string placed = cvtest::cli("channel originate SIP/6001 MoraviVoicemailPlayback 6001@default,INBOX,0");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(placed, m, std::regex("Placed call (SIP/6001-[0-9a-f]{8})\n"))) << placed;
  // A skip forward makes the module's own callback tell the phone its position: its code runs on
  // the call.
  ASSERT_EQ(0, cvtest::cli_run("channel dtmf " + m[1].str() + " #").status);
  const std::string notice = phone.receive();
  ASSERT_NE(std::string::npos, notice.find("\r\nX-Event-Name: moravi.voicemail.play.location.change\r\n")) << notice;

  cvtest::log_clear();
  ASSERT_TRUE(cvtest::module_unload("res_moravi_phone"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_NOTICE,
                                  "Hung up 1 call running application 'MoraviVoicemailPlayback' to unregister it\n"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cvtest::cli("core show channels").find("\n0 active calls\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(std::string::npos, cvtest::cli("core show channels").find("\n0 active calls\n"));
  host.stop();
}

}  // namespace
