// Playback on simulated calls: controlled streaming with keys from the CLI and from SIP INFO,
// custom indications sent to the call's phone as SIP INFO, and voicemail messages played by the
// store. Positions are driven by keys with the host clock held still, so they are exact.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app.h"
#include "corvane/channel.h"
#include "corvane/config.h"
#include "corvane/file.h"
#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "corvane/voicemail.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "sip_text.h"
#include "silent_wav.h"
#include "udp_peer.h"

namespace {

using phone_support::udp_peer;
using phone_support::write_wav;
// Runs playback on simulated calls and checks what the calls under test return and report. A test
// places a call through the CLI to the peer "phone", whose address is a UDP socket of the test;
// the call runs a small test application, which calls the function under test and leaves the
// outcome in one shared record. The test waits for that record to be done and then reads it. The
// record must be reset before each further call, or the wait would end at once on the previous
// outcome.
constexpr int WAIT_MS = 5000;

// What the last test application run did.
struct app_run {
  std::mutex lock;  // guards everything below
  bool done = false;
  int result = 0;
  long offset = 0;
  std::vector<std::pair<long, int>> changes;  // (position, kind) told to the callback
  std::string file;
  // Stays -1 when no message was played, which is what the failing voicemail cases expect.
  int duration = -1;
};
// Shared by the test's thread and the thread that runs the call. As a local static it is built on
// first use and outlives the single tests.
app_run &run() {
  static app_run r;
  return r;
}
void run_reset() {
  app_run &r = run();
  std::lock_guard<std::mutex> g(r.lock);
  r.done = false;
  r.result = 0;
  r.offset = 0;
  r.changes.clear();
  r.file.clear();
  r.duration = -1;
}
// Sets done together with the results under one lock, so a waiter that sees done also sees them.
// The applications call it last, when the callbacks have already written their part.
void run_finish(int result, long offset) {
  app_run &r = run();
  std::lock_guard<std::mutex> g(r.lock);
  r.done = true;
  r.result = result;
  r.offset = offset;
}
// Polls on the steady clock, so holding the host clock does not stop the timeout. The lock is
// released before each sleep, otherwise the application could hardly get in to finish.
bool run_wait_done() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> g(run().lock);
      if (run().done) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Called during streaming, before run_finish, so it adds to the record under the same lock.
void note_change(cvn_channel *, long ms, cvn_waitstream_fr_cb_values kind) {
  std::lock_guard<std::mutex> g(run().lock);
  run().changes.emplace_back(ms, static_cast<int>(kind));
}

// TestStream(file,fwd,rev,stop,pause,restart,skipms,offset)
int test_stream(cvn_channel *chan, const char *data) {
  // The fields in f are cut from this writable copy and point into it, so it has to live as long
  // as they are used.
  std::string copy = data;
  char *f[8] = {};
  __cvn_app_separate_args(copy.data(), ',', 1, f, 8);
  // A field missing from the text stays null in f and becomes "" here, so atoi and atol get a
  // valid pointer and give 0.
  auto field = [&](int i) { return f[i] ? f[i] : ""; };
  long offset = atol(field(7));
  // The offset goes in as the start position and comes back as the final one: 2500 with one step
  // back of 1000 returns 1500.
  int r = cvn_control_streamfile_w_cb(chan, field(0), field(1), field(2), field(3), field(4), field(5), atoi(field(6)),
                                      &offset, note_change);
  run_finish(r, offset);
  return 0;
}

// TestIndicate(condition,cut): a notice payload sent as condition, `cut` bytes short.
int test_indicate(cvn_channel *chan, const char *data) {
  int condition = atoi(data);
  const char *comma = strchr(data, ',');
  // Without a comma nothing is cut; "200,1" announces the payload one byte shorter than it is.
  size_t cut = comma ? static_cast<size_t>(atoi(comma + 1)) : 0;
  cvn_variable *headers = cvn_variable_new("X-Event-Name", "moravi.test.notice", "");
  cvn_custom_payload *p = cvn_custom_payload_sipinfo_encode(headers, "application/json", "{ 'location': 3 }", nullptr);
  // -2 marks a payload that could not be encoded, to keep it apart from the -1 of a refused
  // indication.
  int r = p ? cvn_indicate_data(chan, condition, p, cvn_custom_payload_len(p) - cut) : -2;
  cvn_free_ptr(p);
  cvn_variables_destroy(headers);
  run_finish(r, 0);
  return 0;
}

// Stands in for real playback: it keeps the file and duration that the store hands over and plays
// nothing.
int note_message(cvn_channel *, const char *file, int duration) {
  std::lock_guard<std::mutex> g(run().lock);
  run().file = file;
  run().duration = duration;
  return 0;
}

// TestVmPlay(mailbox,context,folder,number)
int test_vm_play(cvn_channel *chan, const char *data) {
  std::string copy = data;
  char *f[4] = {};
  __cvn_app_separate_args(copy.data(), ',', 1, f, 4);
  run_finish(cvn_vm_msg_play(chan, f[0], f[1], f[2], f[3], note_message), 0);
  return 0;
}

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The phone's port is known only once its socket is bound, so the file is written here, and
    // before the host starts. With bindport 0 the system picks the host's port, which tests get
    // from cvtest::sip_port().
    host_.write_config("sip.conf", "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[phone]\nhost = 127.0.0.1\nport = " +
                                       std::to_string(phone_.port()) + "\n");
    host_.write_config("voicemail.conf", "[default]\n6001 => 1234,Demo\n");
    ASSERT_TRUE(host_.start());
    ASSERT_EQ(0, cvn_register_application2("TestStream", test_stream, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, cvn_register_application2("TestIndicate", test_indicate, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, cvn_register_application2("TestVmPlay", test_vm_play, nullptr, nullptr, nullptr));
    file_ = host_.data_dir() + "/four.wav";
    // The length is in milliseconds; positions are capped at it, so 3000 + 1500 ends at 4000.
    write_wav(file_, 4000);
    run_reset();
  }
  void TearDown() override {
    // Done here rather than in the tests, so that a failed ASSERT cannot leave the clock held for
    // the next one.
    cvtest::clock_restore_real();
    cvn_unregister_application("TestStream");
    cvn_unregister_application("TestIndicate");
    cvn_unregister_application("TestVmPlay");
    host_.stop();
  }
  // Places a call to the peer "phone" that runs the application; its channel name.
  static std::string place(const std::string &app, const std::string &data) {
    std::string out = cvtest::cli("channel originate SIP/phone " + app + " " + data);
    const std::string lead = "Placed call ";
    EXPECT_EQ(0u, out.find(lead)) << out;
    // Cuts the 12-character lead and the final line end, so an answer of n characters gives a name
    // of n - 13. A shorter answer gives an empty name instead of an out-of-range substr.
    return out.size() > lead.size() ? out.substr(lead.size(), out.size() - lead.size() - 1) : std::string();
  }
  // The call ID also goes into the Via branch: a new ID makes a new request, and the same text
  // sent twice is a retransmission.
  static std::string info(const udp_peer &from, const std::string &callid, const std::string &type,
                          const std::string &body, const std::string &user = "phone") {
    const std::string p = std::to_string(from.port()), s = std::to_string(cvtest::sip_port());
    return "INFO sip:corvane@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" +
           callid + "\r\nFrom: <sip:" + user + "@127.0.0.1:" + p + ">;tag=1\r\nTo: <sip:corvane@127.0.0.1:" + s +
           ">\r\nCall-ID: " + callid + "\r\nCSeq: 2 INFO\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Declared before host_, so the socket is bound before the host exists and closes after it is
  // gone.
  udp_peer phone_;
  cvtest::host_fixture host_;
  std::string file_;
};

TEST_F(Playback, KeysMoveStopPauseAndRestartThePosition) {
  struct key_case {
    const char *what;
    const char *args;  // fwd,rev,stop,pause,restart,skipms,offset
    const char *keys;
    // The character of the stop key, or 0 when the stream reached the end of the file.
    int result;
    long offset;
    std::vector<std::pair<long, int>> changes;
  };
  // Kinds in the expected changes: 1 is a step back, 2 a step forward, 3 a step back that reaches
  // the start, 4 a step forward that reaches the end. In "forward to the end" the steps of 1500
  // give 1500, 3000 and then 4000 instead of 4500; the stream is over by then, so the fourth #
  // changes nothing.
  const key_case cases[] = {
      {"forward twice, stop", "#,*,0,,,1000,0", "##0", '0', 2000, {{1000, 2}, {2000, 2}}},
      {"back to the start", "#,*,0,,,1000,0", "#*0", '0', 0, {{1000, 2}, {0, 3}}},
      {"forward to the end", "#,*,0,,,1500,0", "####", 0, 4000, {{1500, 2}, {3000, 2}, {4000, 4}}},
      {"back from a start offset", "#,*,0,,,1000,2500", "*0", '0', 1500, {{1500, 1}}},
      {"keys listed together, a stop key among several", "#5,*,90,,,500,0", "5#9", '9', 1000, {{500, 2}, {1000, 2}}},
      {"pause holds keys until it ends", "#,*,0,7,,1000,0", "7#7#0", '0', 1000, {{1000, 2}}},
      {"stop during a pause", "#,*,0,7,,1000,0", "70", '0', 0, {}},
      {"restart goes back without a notice", "#,*,0,,8,1000,0", "##80", '0', 0, {{1000, 2}, {2000, 2}}},
      {"an offset past the end plays nothing", "#,*,0,,,1000,9000", "", 0, 4000, {}},
      {"unknown keys are ignored", "#,*,0,,,1000,0", "1A#0", '0', 1000, {{1000, 2}}},
  };
  cvtest::clock_set(1700000000);
  for (const key_case &c : cases) {
    run_reset();
    std::string name = place("TestStream", file_ + "," + c.args);
    // The case without keys must end by itself: its start at 9000 lies past the 4000 ms file, so
    // it finishes although the clock is held.
    if (*c.keys) cvtest::cli("channel dtmf " + name + " " + c.keys);
    ASSERT_TRUE(run_wait_done()) << c.what;
    std::lock_guard<std::mutex> g(run().lock);
    EXPECT_EQ(c.result, run().result) << c.what;
    EXPECT_EQ(c.offset, run().offset) << c.what;
    // In 7#7#0 the first # falls inside the pause and is lost, the second 7 ends the pause, and
    // the next # makes the one change, to 1000.
    EXPECT_EQ(c.changes, run().changes) << c.what;
  }
}

TEST_F(Playback, FilesPlayForTheirLengthAndUnreadableOnesFail) {
  write_wav(host_.data_dir() + "/short.wav", 150);
  // The clock is not held in this test, so the file takes real time. Taken before the call is
  // placed, the start can only lengthen the measured span, never shorten it.
  const auto began = std::chrono::steady_clock::now();
  place("TestStream", host_.data_dir() + "/short,#,*,0,,,1000,0");  // found with ".wav" added
  ASSERT_TRUE(run_wait_done());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
  {
    std::lock_guard<std::mutex> g(run().lock);
    EXPECT_EQ(0, run().result);
    EXPECT_EQ(150, run().offset);
  }
  std::ofstream(host_.data_dir() + "/noise.wav") << "not a wave file";
  for (const std::string &f : {host_.data_dir() + "/noise.wav", host_.data_dir() + "/absent"}) {
    run_reset();
    cvtest::log_clear();
    place("TestStream", f + ",#,*,0,,,1000,0");
    ASSERT_TRUE(run_wait_done());
    std::lock_guard<std::mutex> g(run().lock);
    EXPECT_EQ(-1, run().result) << f;
    // The warning names the file as the caller gave it, so "/absent" appears without an extension.
    EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Unable to play '" + f + "': not a readable WAVE file.\n"));
  }
}

TEST_F(Playback, SipInfoKeysReachTheCallsOfTheirPeerOnce) {
  cvtest::clock_set(1700000000);
  std::string name = place("TestStream", file_ + ",#,*,0,,,1000,0");
  const int sip = cvtest::sip_port();
  const std::string forward = info(phone_, "k1", "application/dtmf-relay", "Signal=#\r\nDuration=160\r\n");
  phone_.send(sip, forward);
  std::string answer = phone_.receive();
  EXPECT_EQ(0u, answer.find("SIP/2.0 200 OK\r\n")) << answer;
  phone_.send(sip, forward);  // a retransmission: answered alike, the key not taken again
  EXPECT_EQ(answer, phone_.receive());
  // This carries the stop key under the wrong content type; had it been taken, the stream would
  // have ended here.
  phone_.send(sip, info(phone_, "k2", "text/plain", "Signal=0\r\n"));
  EXPECT_EQ(0u, phone_.receive().find("SIP/2.0 415 Unsupported Media Type\r\n"));
  udp_peer stranger;
  // Another user on another socket has no call here, so this stop key must not reach the phone's
  // call.
  stranger.send(sip, info(stranger, "k3", "application/dtmf-relay", "Signal=0\r\n", "stranger"));
  EXPECT_EQ(0u, stranger.receive().find("SIP/2.0 481 Call/Transaction Does Not Exist\r\n"));
  phone_.send(sip, info(phone_, "k4", "application/dtmf-relay", "Signal = 0\r\n"));
  EXPECT_EQ(0u, phone_.receive().find("SIP/2.0 200 OK\r\n"));
  ASSERT_TRUE(run_wait_done());
  std::lock_guard<std::mutex> g(run().lock);
  EXPECT_EQ('0', run().result);
  // A position of 1000 with a single change shows that the resent # counted once; taken twice, it
  // would give 2000.
  EXPECT_EQ(1000, run().offset);
  EXPECT_EQ((std::vector<std::pair<long, int>>{{1000, 2}}), run().changes);
  EXPECT_EQ("No such channel 'SIP/phone-ffffffff'.\n", cvtest::cli("channel dtmf SIP/phone-ffffffff 1"));
  (void)name;
}

TEST_F(Playback, CustomIndicationGoesToThePeerAsSipInfo) {
  place("TestIndicate", "200");
  ASSERT_TRUE(run_wait_done());
  EXPECT_EQ(0, run().result);
  const std::string raw = phone_.receive();
  std::optional<phone_support::sip_message> m = phone_support::sip_parse(raw);
  ASSERT_TRUE(m) << raw;
  EXPECT_EQ("INFO", m->method);
  EXPECT_EQ("sip:phone@127.0.0.1:" + std::to_string(phone_.port()), m->request_uri);
  EXPECT_EQ("1 INFO", m->header_or_empty("CSeq"));
  EXPECT_NE(std::string::npos, raw.find("\r\nX-Event-Name: moravi.test.notice\r\n")) << raw;
  EXPECT_NE(std::string::npos, raw.find("\r\nContent-Type: application/json\r\n")) << raw;
  EXPECT_NE(std::string::npos, raw.find("\r\nContent-Length: 17\r\n\r\n{ 'location': 3 }")) << raw;
  EXPECT_EQ("{ 'location': 3 }", m->body);

  // Another condition, or a payload that does not decode whole, sends nothing.
  for (const char *data : {"201", "200,1"}) {
    run_reset();
    place("TestIndicate", data);
    ASSERT_TRUE(run_wait_done());
    EXPECT_EQ(-1, run().result) << data;
  }
  // Waits 200 ms for a datagram; an empty string means that none came from either refused call.
  EXPECT_EQ("", phone_.receive(200));

  // A line break inside a value would start a header line of its own in the INFO, so the encoder
  // returns null instead of a payload.
  cvn_variable *bad = cvn_variable_new("X-Bad", "a\r\nInjected: 1", "");
  EXPECT_EQ(nullptr, cvn_custom_payload_sipinfo_encode(bad, "application/json", "{}", nullptr));
  EXPECT_EQ(nullptr, cvn_custom_payload_sipinfo_encode(nullptr, "application/json", "", nullptr));
  cvn_variables_destroy(bad);
}

TEST_F(Playback, VoicemailStorePlaysTheMessageItNames) {
  ASSERT_EQ(0, cvtest::cli_run("voicemail deposit 6001@default INBOX 7 Bob <77>").status);
  ASSERT_EQ(0, cvtest::cli_run("voicemail deposit 6001@default Old 3 Ann <78>").status);
  struct vm_case {
    const char *data;
    int result;
    int duration;
  };
  // The durations 7 and 3 are those deposited above. An empty context finds the default one, and
  // "old" finds the folder Old. Numbers count from 0 within a folder, so 1 is past the only
  // message in INBOX.
  const vm_case cases[] = {
      {"6001,default,INBOX,0", 0, 7},   {"6001,,old,0", 0, 3},
      {"6001,default,INBOX,1", -1, -1}, {"6001,default,Nope,0", -1, -1},
      {"6002,default,INBOX,0", -1, -1}, {"6001,default,INBOX,x", -1, -1},
  };
  for (const vm_case &c : cases) {
    run_reset();
    place("TestVmPlay", c.data);
    ASSERT_TRUE(run_wait_done()) << c.data;
    std::lock_guard<std::mutex> g(run().lock);
    EXPECT_EQ(c.result, run().result) << c.data;
    EXPECT_EQ(c.duration, run().duration) << c.data;
    if (c.result == 0) {
      EXPECT_TRUE(std::ifstream(run().file).good()) << run().file;
    }
  }
}

}  // namespace
