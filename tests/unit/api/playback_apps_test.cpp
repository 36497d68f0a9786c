// The dialplan applications MoraviControlPlayback and MoraviVoicemailPlayback on simulated calls:
// key rules, skip steps, options, outcomes and their channel variables, and the position notices
// the phone receives. The host clock is held still, so positions move only with keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "phone_apps.h"
#include "sip_text.h"
#include "silent_wav.h"
#include "udp_peer.h"

namespace {

using phone_support::udp_peer;
using phone_support::write_wav;
using var_list = std::vector<std::pair<std::string, std::string>>;

constexpr int WAIT_MS = 5000;
constexpr const char NOTICE_START[] = "INFO sip:phone@127.0.0.1:";

class PlaybackApps : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_config("sip.conf", "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[phone]\nhost = 127.0.0.1\nport = " +
                                       std::to_string(phone_.port()) + "\n");
    host_.write_config("voicemail.conf", "[default]\n1000 => 1\n");
    ASSERT_TRUE(host_.start());
    ASSERT_EQ(0, phone_apps_load());
    file_ = host_.data_dir() + "/ten.wav";
    write_wav(file_, 10000);
    cvtest::clock_set(1700000000);
    cvtest::manager_events_watch();
  }
  void TearDown() override {
    cvtest::manager_events_unwatch();
    cvtest::clock_restore_real();
    cvtest::set_host_debug(0);
    phone_apps_unload();
    host_.stop();
  }
  // Places a call to the peer "phone" that runs the application, sends it `keys`, and waits until
  // the call has ended; the variables the application set, in order.
  static var_list run(const std::string &app, const std::string &data, const std::string &keys = "") {
    return ended(place(app, data, keys));
  }
  // Places the call and sends it `keys`; its channel name.
  static std::string place(const std::string &app, const std::string &data, const std::string &keys = "") {
    std::string out = cvtest::cli("channel originate SIP/phone " + app + " " + data);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Placed call (\\S+)"))) {
      ADD_FAILURE() << out;
      return "";
    }
    const std::string name = m[1].str();
    if (!keys.empty()) cvtest::cli("channel dtmf " + name + " " + keys);
    return name;
  }
  // Waits until the call has ended; the variables its application set, in order.
  static var_list ended(const std::string &name) {
    std::smatch m;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!name.empty() && cvtest::cli_run("channel show " + name).status == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    var_list vars;
    const std::regex field("Channel: (\\S+)\r\nVariable: (\\S+)\r\nValue: ([^\r]*)\r\n");
    for (const cvtest::manager_event &e : cvtest::manager_events())
      if (e.name == "VarSet" && std::regex_search(e.body, m, field) && m[1].str() == name)
        vars.emplace_back(m[2].str(), m[3].str());
    return vars;
  }
  // The bodies of the position notices that reached the phone (each checked as a whole request).
  std::vector<std::string> notices(size_t expected) {
    std::vector<std::string> bodies;
    for (size_t i = 0; i < expected; ++i) {
      std::string raw = phone_.receive();
      std::optional<phone_support::sip_message> m = phone_support::sip_parse(raw);
      if (!m) break;
      EXPECT_EQ(0u, raw.find(NOTICE_START)) << raw;
      EXPECT_EQ("INFO", m->method);
      EXPECT_EQ("moravi.voicemail.play.location.change", m->header_or_empty("X-Event-Name"));
      EXPECT_EQ("application/json", m->header_or_empty("Content-Type"));
      EXPECT_NE(std::string::npos, raw.find("\r\nX-Event-Name: moravi.voicemail.play.location.change\r\n"));
      bodies.push_back(m->body);
    }
    EXPECT_EQ("", phone_.receive(100)) << "more notices than expected";
    return bodies;
  }

  udp_peer phone_;
  cvtest::host_fixture host_;
  std::string file_;
};

// Which keys playback gets from the fields fwd, rew, stop, pause and restart, as the debug line
// shows them, with the warnings of the fields that were dropped.
TEST_F(PlaybackApps, ControlPlaybackKeyRules) {
  struct key_case {
    const char *keys;  // fwd,rew,stop,pause,restart
    const char *shown;
    std::vector<std::string> warnings;
  };
  const key_case cases[] = {
      {"", "Forward key = #, Rewind key = *\n", {}},
      {"x", "Forward key = #, Rewind key = *\n", {"Invalid fast forward key specified.\n"}},
      {",#", "Forward key = , Rewind key = #\n", {}},
      {"*", "Forward key = *, Rewind key = \n", {}},
      {",,#5,5", "Forward key = #, Rewind key = *\n", {}},
      {",,#5", "Forward key = , Rewind key = *\n", {}},
      {"1,2,3,4,*", "Forward key = 1, Rewind key = 2\n", {}},
      {"a,b,c,d,e",
       "Forward key = #, Rewind key = *\n",
       {"Invalid fast forward key specified.\n", "Invalid rewind key specified.\n", "Invalid stop specified.\n",
        "Invalid pause key specified.\n", "Invalid restart key specified.\n"}},
      {"#,9,x,*", "Forward key = #, Rewind key = 9\n", {"Invalid stop specified.\n"}},
  };
  cvtest::set_host_debug(1);
  for (const key_case &c : cases) {
    cvtest::log_clear();
    run("MoraviControlPlayback", host_.data_dir() + "/absent,," + c.keys);
    std::vector<std::string> warnings;
    for (const cvtest::log_entry &e : cvtest::log_entries())
      if (e.level == CVN_LOG_WARNING && e.text.find("Invalid") == 0) warnings.push_back(e.text);
    EXPECT_EQ(c.warnings, warnings) << c.keys;
    EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_DEBUG, c.shown)) << c.keys;
  }
  cvtest::set_host_debug(0);
  cvtest::log_clear();
  run("MoraviControlPlayback", host_.data_dir() + "/absent");
  EXPECT_TRUE(cvtest::log_find_containing(CVN_LOG_DEBUG, "Forward key").empty());
}

// Outcomes, their variables in the order they are set, and where playback ended.
TEST_F(PlaybackApps, ControlPlaybackOutcomesAndVariables) {
  write_wav(host_.data_dir() + "/short.wav", 120);
  struct outcome_case {
    std::string data;
    const char *keys;
    var_list vars;
  };
  const std::string f = file_;
  const outcome_case cases[] = {
      {f + ",1000,,,0",
       "##0",
       {{"CPLAYBACKSTATUS", "USERSTOPPED"}, {"CPLAYBACKSTOPKEY", "0"}, {"CPLAYBACKOFFSET", "2000"}}},
      {f + ",1000,,,#5",
       "5",
       {{"CPLAYBACKSTATUS", "USERSTOPPED"}, {"CPLAYBACKSTOPKEY", "5"}, {"CPLAYBACKOFFSET", "0"}}},
      {f + ",1000,,,#5",
       "#",
       {{"CPLAYBACKSTATUS", "USERSTOPPED"}, {"CPLAYBACKSTOPKEY", "#"}, {"CPLAYBACKOFFSET", "0"}}},
      {host_.data_dir() + "/short", "", {{"CPLAYBACKSTATUS", "SUCCESS"}, {"CPLAYBACKOFFSET", "120"}}},
      {f + ",1000,,,0,,,o(9500)", "#", {{"CPLAYBACKSTATUS", "SUCCESS"}, {"CPLAYBACKOFFSET", "10000"}}},
      {host_.data_dir() + "/absent", "", {{"CPLAYBACKSTATUS", "ERROR"}, {"CPLAYBACKOFFSET", "0"}}},
      {f + ",1000,,,0,,,o(4000)",
       "*0",
       {{"CPLAYBACKSTATUS", "USERSTOPPED"}, {"CPLAYBACKSTOPKEY", "0"}, {"CPLAYBACKOFFSET", "3000"}}},
  };
  for (const outcome_case &c : cases) {
    cvtest::manager_events_watch();
    EXPECT_EQ(c.vars, run("MoraviControlPlayback", c.data, c.keys)) << c.data << " keys " << c.keys;
  }
  EXPECT_EQ("", phone_.receive(100)) << "notices without the u option";
}

// The skip step from skipms, read through the offset after one skip forward.
TEST_F(PlaybackApps, ControlPlaybackSkipStep) {
  const std::pair<const char *, const char *> cases[] = {
      {"", "3000"}, {"abc", "3000"}, {"0", "3000"}, {"500", "500"}, {"2500ms", "2500"},
  };
  for (const auto &[skipms, offset] : cases) {
    cvtest::manager_events_watch();
    var_list vars = run("MoraviControlPlayback", file_ + "," + skipms + ",,,0", "#0");
    ASSERT_FALSE(vars.empty()) << skipms;
    EXPECT_EQ((std::pair<std::string, std::string>("CPLAYBACKOFFSET", offset)), vars.back()) << skipms;
  }
}

// With u the phone is told each skip (in whole seconds); o(N) starts at N milliseconds.
TEST_F(PlaybackApps, ControlPlaybackNoticesFollowTheOptions) {
  run("MoraviControlPlayback", file_ + ",1500,,,0,,,o(5000)u", "#**0");
  EXPECT_EQ((std::vector<std::string>{"{ 'location': 6 }", "{ 'location': 5 }", "{ 'location': 3 }"}), notices(3));
  run("MoraviControlPlayback", file_ + ",1500,,,0,,,u", "#**0");  // back to the start: no notice
  EXPECT_EQ((std::vector<std::string>{"{ 'location': 1 }"}), notices(1));
}

// Calls play at once, each on its own thread with its own keys and position.
TEST_F(PlaybackApps, CallsPlayAtOnceEachWithItsOwnPosition) {
  const std::string first = place("MoraviControlPlayback", file_ + ",1000,,,0,,,u");
  const std::string second = place("MoraviControlPlayback", file_ + ",2000,,,0,,,o(1000)u");
  cvtest::cli("channel dtmf " + second + " ##0");
  cvtest::cli("channel dtmf " + first + " #0");
  EXPECT_EQ((var_list{{"CPLAYBACKSTATUS", "USERSTOPPED"}, {"CPLAYBACKSTOPKEY", "0"}, {"CPLAYBACKOFFSET", "1000"}}),
            ended(first));
  EXPECT_EQ((var_list{{"CPLAYBACKSTATUS", "USERSTOPPED"}, {"CPLAYBACKSTOPKEY", "0"}, {"CPLAYBACKOFFSET", "5000"}}),
            ended(second));
  std::vector<std::string> bodies = notices(3);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ((std::vector<std::string>{"{ 'location': 1 }", "{ 'location': 3 }", "{ 'location': 5 }"}), bodies);
}

TEST_F(PlaybackApps, ArgumentsThatAreMissingEndTheApplicationWithAWarning) {
  const std::pair<const char *, const char *> cases[] = {
      {"MoraviVoicemailPlayback", "1000,INBOX"},
      {"MoraviVoicemailPlayback", "1000,,0"},
      {"MoraviVoicemailPlayback", ",INBOX,0"},
      {"MoraviVoicemailPlayback", ""},
      {"MoraviControlPlayback", ""},
  };
  for (const auto &[app, data] : cases) {
    cvtest::manager_events_watch();
    cvtest::log_clear();
    EXPECT_TRUE(run(app, data).empty()) << app << " " << data;
    const std::string usage = std::string(app) == "MoraviControlPlayback"
                                  ? "MoraviControlPlayback requires an argument (filename)\n"
                                  : "MoraviVoicemailPlayback requires arguments (mailbox|folder|message)\n";
    EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, usage)) << app << " " << data;
  }
}

// Voicemail playback: the message's skip step is a fifth of its length in whole seconds (3 s for
// messages under 5 s); every skip but one back to the start is told to the phone.
TEST_F(PlaybackApps, VoicemailPlaybackSkipsAndNotices) {
  struct vm_case {
    int seconds;
    std::string data;
    const char *keys;
    std::vector<std::string> bodies;
    const char *status;
  };
  const vm_case cases[] = {
      {4, "1000@default,INBOX,0", "#0", {"{ 'location': 3 }"}, "SUCCESS"},
      {60,
       "1000,INBOX,1",
       "###*0",
       {"{ 'location': 12 }", "{ 'location': 24 }", "{ 'location': 36 }", "{ 'location': 24 }"},
       "SUCCESS"},
      {7, "1000@default,inbox,2", "#**0", {"{ 'location': 1 }"}, "SUCCESS"},
      {7, "1000@default,INBOX,9", "", {}, "FAILED"},
      {7, "1000@elsewhere,INBOX,0", "", {}, "FAILED"},
  };
  for (const vm_case &c : cases)
    ASSERT_EQ(0, cvtest::cli_run("voicemail deposit 1000@default INBOX " + std::to_string(c.seconds) + " x").status);
  for (const vm_case &c : cases) {
    cvtest::manager_events_watch();
    EXPECT_EQ((var_list{{"VOICEMAIL_PLAYBACKSTATUS", c.status}}), run("MoraviVoicemailPlayback", c.data, c.keys))
        << c.data;
    EXPECT_EQ(c.bodies, notices(c.bodies.size())) << c.data;
  }
}

}  // namespace
