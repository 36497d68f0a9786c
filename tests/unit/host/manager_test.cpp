// The manager interface: the protocol over TCP from a client written here, the security rules,
// actions run privately through a hook, and the host's own actions for calls and parking.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "corvane/manager.h"
#include "corvane/pbx.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "manager_client.h"

namespace {

using mantest::manager_client;

// The users differ in what they may read and write: one holds everything, one only call and one
// only system. The tests for permissions and for events depend on these differences. Port 0 lets
// the system pick a free port.
constexpr const char MANAGER_CONF[] =
    "[general]\nenabled = yes\nbindaddr = 127.0.0.1\nport = 0\n"
    "[admin]\nsecret = adm1n-secret\nread = all\nwrite = all\n"
    "[watcher]\nsecret = watch\nread = call\nwrite = call\n"
    "[quiet]\nsecret = hush\nread = system\nwrite = system\n";
// The lots are kept tiny so that a test can fill them: two spaces in default, one in vip. The
// different timeouts show which lot a listing took its value from.
constexpr const char PARKING_CONF[] =
    "[default]\nextension = 700\nspaces = 701-702\ntimeout = 45\n"
    "[vip]\nextension = 800\nspaces = 801-801\ntimeout = 10\n";
// Ends in one line end and no blank line, so it is read with line(); block() would run on into the
// first answer.
constexpr const char GREETING[] = "Corvane Manager/1.0.0\r\n";

int module_action(cvn_mansession *s, const cvn_manmsg *m) {
  cvnman_send_ack(s, m, "done");
  return 0;
}

// Each test gets a fresh fixture object and so its own started host. Tests talk to it over TCP
// through port_, or without a connection through manager_run().
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are written before start(), since the listener, the lots and the peer 5555 used by
    // the tests are described in them.
    host_.write_config("manager.conf", MANAGER_CONF);
    host_.write_config("parking.conf", PARKING_CONF);
    host_.write_config("sip.conf",
                       "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[5555]\nhost = 127.0.0.1\nport = 5999\n");
    ASSERT_TRUE(host_.start());
    // The configuration asks for port 0, so the port really bound has to be asked for after the
    // start.
    port_ = cvtest::manager_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // Done here and not at the end of the tests that set the clock, because a failed ASSERT leaves
    // a test early while TearDown still runs.
    cvtest::clock_restore_real();
    host_.stop();
  }
  // A client that has read the greeting and logged in.
  std::unique_ptr<manager_client> logged_in(const std::string &user, const std::string &secret) {
    // The checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed check the client is still handed back.
    auto c = std::make_unique<manager_client>(port_);
    EXPECT_EQ(GREETING, c->line());
    EXPECT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", c->login(user, secret));
    return c;
  }
  // The channel name in an Originate answer.
  static std::string channel_of(const std::string &answer) {
    std::smatch m;
    // The match holds iterators into answer, so the name is copied out by str() before returning.
    // An answer without a SIP channel line, such as a refusal, gives an empty string.
    return std::regex_search(answer, m, std::regex("Channel: (SIP/[^\r]+)\r\n")) ? m[1].str() : std::string();
  }
  // The extra text must be whole header lines, each with its own line end, because the blank line
  // that ends the action is added right after it. The result is empty when the call is refused.
  std::string originate(const std::string &extra = "") {
    return channel_of(cvtest::manager_run(
        "Action: Originate\r\nChannel: SIP/5555\r\nApplication: Wait\r\nData: 60\r\n" + extra + "\r\n"));
  }
  cvtest::host_fixture host_;
  int port_ = 0;
};

TEST_F(Manager, NothingButLoginAndLogoffBeforeLogin) {
  manager_client c(port_);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(GREETING, c.line());
  c.send("Action: Ping\r\nActionID: 1\r\n\r\n");
  // The refusal echoes the ActionID and leaves the connection open, as the Logoff sent next is
  // still answered.
  EXPECT_EQ("Response: Error\r\nActionID: 1\r\nMessage: Authentication required\r\n\r\n", c.block());
  c.send("Action: Logoff\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nMessage: Goodbye\r\n\r\n", c.block());
  // This is true only once the end of the stream has been seen; a mere timeout gives false.
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Manager, WrongSecretsAreRefusedAndTheThirdClosesTheConnection) {
  manager_client c(port_);
  EXPECT_EQ(GREETING, c.line());
  // The failures count per connection and not per user: admin fails only twice here, yet the third
  // attempt closes it. An unknown user gets the same answer as a wrong secret, so the answer does
  // not tell which names exist.
  for (const char *user : {"admin", "nobody", "admin"})
    EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n", c.login(user, "wrong-guess")) << user;
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(cvtest::log_find_containing(-1, "wrong-guess").empty());
  // Two of the three attempts used this name. The log names the user and the address, while the
  // check before shows that the guessed secret stays out of it.
  EXPECT_EQ(2u, cvtest::log_find_containing(-1, "Failed manager login for 'admin' from 127.0.0.1:").size());
}

TEST_F(Manager, LfLinesAreAcceptedAndTheActionIdIsEchoed) {
  manager_client c(port_);
  EXPECT_EQ(GREETING, c.line());
  c.send("Action: Login\nUsername: admin\nSecret: adm1n-secret\n\n");
  EXPECT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", c.block());
  // Header names and action names are matched without regard to case, and the space inside the
  // ActionID comes back unchanged. The answer uses CRLF although the request used bare LF.
  c.send("action: ping\nactionid: abc 1\n\n");
  EXPECT_EQ("Response: Success\r\nActionID: abc 1\r\nMessage: Pong\r\n\r\n", c.block());
  EXPECT_TRUE(cvtest::log_find_containing(-1, "adm1n-secret").empty());
}

TEST_F(Manager, AnActionRunsOnlyForAUserHoldingItsAuthority) {
  ASSERT_EQ(0, cvn_manager_register2("TestModuleAction", 0x40000000, module_action, nullptr, nullptr, nullptr));
  auto admin = logged_in("admin", "adm1n-secret");
  auto watcher = logged_in("watcher", "watch");
  // The watcher's Park gets past the authority check, because it holds call, and fails only on its
  // missing channel. Its other two actions are stopped before they run. The client pointers are
  // borrowed from admin and watcher, which outlive the table.
  struct {
    manager_client *c;
    const char *action;
    const char *answer;
  } cases[] = {
      {watcher.get(), "TestModuleAction", "Response: Error\r\nMessage: Permission denied\r\n\r\n"},
      {admin.get(), "TestModuleAction", "Response: Success\r\nMessage: done\r\n\r\n"},
      {watcher.get(), "Originate", "Response: Error\r\nMessage: Permission denied\r\n\r\n"},
      {watcher.get(), "Park", "Response: Error\r\nMessage: Channel not specified\r\n\r\n"},
      {admin.get(), "NoSuchAction", "Response: Error\r\nMessage: Invalid/unknown command\r\n\r\n"},
  };
  for (const auto &c : cases) {
    c.c->send(std::string("Action: ") + c.action + "\r\n\r\n");
    EXPECT_EQ(c.answer, c.c->block()) << c.action;
  }
  admin->send("ActionID: 3\r\n\r\n");
  EXPECT_EQ("Response: Error\r\nActionID: 3\r\nMessage: Missing action in request\r\n\r\n", admin->block());
  EXPECT_EQ(0, cvn_manager_unregister("TestModuleAction"));
  // The name is already gone after the first call, so removing it again reports -1.
  EXPECT_EQ(-1, cvn_manager_unregister("TestModuleAction"));
}

TEST_F(Manager, EventsReachOnlySessionsAllowedToReadThem) {
  auto admin = logged_in("admin", "adm1n-secret");
  auto quiet = logged_in("quiet", "hush");
  // The caller formats only the body lines. The Event line in front and the blank line at the end
  // are added on the way to the session.
  cvn_manager_event(EVENT_FLAG_CALL, "TestEvent", "Key: %s\r\n", "value");
  EXPECT_EQ("Event: TestEvent\r\nKey: value\r\n\r\n", admin->block());
  // The Ping makes the check quick: blocks are read in the order they arrive, so an event sent to
  // this session would come out ahead of the Pong. Without it the test would have to wait for a
  // timeout.
  quiet->send("Action: Ping\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nMessage: Pong\r\n\r\n", quiet->block());  // no event came first
}

TEST_F(Manager, BrokenLimitsCloseTheConnectionWithAnError) {
  std::string many;
  // These are 65 complete lines with no blank line after them, so the error must come from
  // counting lines and not from running a finished action.
  for (int i = 0; i < 65; ++i) many += "Key" + std::to_string(i) + ": v\r\n";
  // The second case never sends a line end: 1100 characters are refused as they stand, without
  // waiting for the line to be finished.
  struct {
    const char *name;
    std::string text;
    const char *answer;
  } cases[] = {
      {"over-long line", "Action: " + std::string(2000, 'x') + "\r\n",
       "Response: Error\r\nMessage: Line too long\r\n\r\n"},
      {"over-long unfinished line", std::string(1100, 'y'), "Response: Error\r\nMessage: Line too long\r\n\r\n"},
      {"too many lines", many, "Response: Error\r\nMessage: Too many lines in one action\r\n\r\n"},
  };
  for (const auto &c : cases) {
    // Each case needs its own connection, since the server closes it after the error.
    auto client = logged_in("admin", "adm1n-secret");
    client->send(c.text);
    // The error is read first because closed_by_server() throws away whatever is still unread.
    EXPECT_EQ(c.answer, client->block()) << c.name;
    EXPECT_TRUE(client->closed_by_server()) << c.name;
  }
}

TEST_F(Manager, SilentAndUnreadClientsHoldUpNobody) {
  manager_client silent(port_);
  manager_client partial(port_);
  partial.send("Action: Pi");
  auto flooder = logged_in("admin", "adm1n-secret");
  std::string pings;
  // One request has 16 bytes and its answer 36, so about 32,000 bytes go in and about 72,000 bytes
  // of answers are due to a client that does not read them.
  for (int i = 0; i < 2000; ++i) pings += "Action: Ping\r\n\r\n";
  flooder->send(pings);  // never read
  // The three earlier clients are still connected here. This one must log in and get its answer
  // within the client's default 5 seconds.
  auto other = logged_in("quiet", "hush");
  other->send("Action: Ping\r\nActionID: 9\r\n\r\n");
  EXPECT_EQ("Response: Success\r\nActionID: 9\r\nMessage: Pong\r\n\r\n", other->block());
}

TEST_F(Manager, HookActionsParseEveryLineEndAndReachThatHookAlone) {
  cvtest::manager_events_watch();
  // The texts cover bare LF, CRLF with a closing blank line, a last line with no end, and a
  // leading blank line. The last text also holds a second action after a blank line; it is not
  // run, as the result is a single Pong.
  const char *texts[] = {"Action: Ping\nActionID: 5\n", "Action: Ping\r\nActionID: 5\r\n\r\n",
                         "Action: Ping\r\nActionID: 5", "\r\nAction: Ping\nActionID: 5\n\nAction: Other\n"};
  for (const char *t : texts)
    EXPECT_EQ("Response: Success\r\nActionID: 5\r\nMessage: Pong\r\n\r\n", cvtest::manager_run(t)) << t;
  EXPECT_EQ("", cvtest::manager_run("no header here\n"));
  // The answers went back to the caller of manager_run() and did not show up among the watched
  // events.
  EXPECT_TRUE(cvtest::manager_events().empty());
  cvtest::manager_events_unwatch();
}

TEST_F(Manager, ParkedCallsAndLotsAreListedExactly) {
  // With the clock set by the test, Timeout and Duration can be compared exactly instead of within
  // a margin.
  cvtest::clock_set(1000000);
  cvtest::manager_events_watch();
  std::string call = originate("Variable: __SIPADDHEADER1=X-Event-Name:test\r\n");
  ASSERT_FALSE(call.empty());
  EXPECT_EQ("Response: Success\r\nActionID: p1\r\nMessage: Park successful\r\n\r\n",
            cvtest::manager_run("Action: Park\nActionID: p1\nChannel: " + call + "\nParker: SIP/1234-0000000a\n"));
  // The event and the later listing share this text; they differ only in the Timeout and Duration
  // that follow.
  const std::string parked = "Exten: 701\r\nParkinglot: default\r\nChannel: " + call +
                             "\r\nFrom: SIP/1234-0000000a\r\nCallerIDNum: 5555\r\nCallerIDName: 5555\r\n";
  std::vector<cvtest::manager_event> events = cvtest::manager_events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(2, events[0].category);
  EXPECT_EQ("ParkedCall", events[0].name);
  EXPECT_EQ("Event: ParkedCall\r\n" + parked + "Timeout: 45\r\nDuration: 0\r\n\r\n", events[0].body);

  // Timeout is the time left: 45 - 5 = 40, while Duration grows from 0 to 5.
  cvtest::clock_advance(5);
  EXPECT_EQ(
      "Response: Success\r\nMessage: Parked calls will follow\r\n\r\n"
      "Event: ParkedCall\r\n" +
          parked +
          "Timeout: 40\r\nDuration: 5\r\n\r\n"
          "Event: ParkedCallsComplete\r\nTotal: 1\r\n\r\n",
      cvtest::manager_run("Action: ParkedCalls\n"));
  // StartExten is the first parking space, 701, and not the lot's own extension, 700.
  EXPECT_EQ(
      "Response: Success\r\nMessage: Parking lots will follow\r\n\r\n"
      "Event: Parkinglot\r\nName: default\r\nStartExten: 701\r\nStopExten: 702\r\nTimeout: 45\r\n\r\n"
      "Event: Parkinglot\r\nName: vip\r\nStartExten: 801\r\nStopExten: 801\r\nTimeout: 10\r\n\r\n"
      "Event: ParkinglotsComplete\r\nTotal: 2\r\n\r\n",
      cvtest::manager_run("Action: Parkinglots\n"));
  EXPECT_EQ(1u, cvtest::manager_events().size());  // listings raise no events

  // The steps add up to 5 + 40 = 45, so the call leaves the list on reaching the limit and not
  // only after passing it.
  cvtest::clock_advance(40);  // its 45 seconds are up
  EXPECT_EQ(
      "Response: Success\r\nMessage: Parked calls will follow\r\n\r\n"
      "Event: ParkedCallsComplete\r\nTotal: 0\r\n\r\n",
      cvtest::manager_run("Action: ParkedCalls\n"));
  cvtest::manager_events_unwatch();
}

TEST_F(Manager, ParkTakesTheFirstFreeSpaceAndRefusesWhatItCannotDo) {
  std::string a = originate(), b = originate(), c = originate(), d = originate();
  // Returns the answer up to its blank line, which keeps the expected texts in the table short. An
  // empty lot name leaves the Parkinglot header out, so the default lot is used.
  auto park = [](const std::string &chan, const std::string &lot = "") {
    std::string out = cvtest::manager_run("Action: Park\nChannel: " + chan + "\nParker: SIP/1-1\n" +
                                          (lot.empty() ? "" : "Parkinglot: " + lot + "\n"));
    return out.substr(0, out.find("\r\n\r\n"));
  };
  const std::string ok = "Response: Success\r\nMessage: Park successful";
  // The order matters, as each case builds on the spaces taken before it: a gets 701 and b gets
  // 702, which fills default, so c is refused there and takes 801 in vip. That fills vip for d.
  // "DEFAULT" shows that lot names ignore case.
  struct {
    std::string channel, lot, answer;
  } cases[] = {
      {a, "", ok},
      {a, "", "Response: Error\r\nMessage: Channel is already parked"},
      {b, "DEFAULT", ok},
      {c, "", "Response: Error\r\nMessage: No free parking space"},
      {c, "vip", ok},
      {d, "vip", "Response: Error\r\nMessage: No free parking space"},
      {d, "nolot", "Response: Error\r\nMessage: Parking lot not found"},
      {"SIP/5555-ffffffff", "", "Response: Error\r\nMessage: Channel does not exist"},
  };
  for (const auto &k : cases) EXPECT_EQ(k.answer, park(k.channel, k.lot)) << k.channel << " " << k.lot;
  std::string listing = cvtest::manager_run("Action: ParkedCalls\n");
  EXPECT_NE(std::string::npos, listing.find("Exten: 701\r\nParkinglot: default\r\nChannel: " + a + "\r\n"));
  EXPECT_NE(std::string::npos, listing.find("Exten: 702\r\nParkinglot: default\r\nChannel: " + b + "\r\n"));
  EXPECT_NE(std::string::npos, listing.find("Exten: 801\r\nParkinglot: vip\r\nChannel: " + c + "\r\n"));
}

TEST_F(Manager, AParkedCallThatEndsLeavesItsSpace) {
  // The application lasts half a second, so the call must be parked before that and then ends by
  // itself, long before the lot's 45 seconds are up.
  std::string call = channel_of(
      cvtest::manager_run("Action: Originate\nChannel: SIP/5555\nApplication: Wait\nData: 0.5\nAsync: true\n"));
  ASSERT_FALSE(call.empty());
  ASSERT_NE(std::string::npos,
            cvtest::manager_run("Action: Park\nChannel: " + call + "\nParker: SIP/1-1\n").find("Success"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Asks again every 20 milliseconds until the space is free, for at most 20 seconds, so a slow
  // machine does not fail the test and a fast one does not wait.
  while (cvtest::manager_run("Action: ParkedCalls\n").find("Total: 0") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(std::string::npos, cvtest::manager_run("Action: ParkedCalls\n").find("Total: 0\r\n"));
  // The first line is the heading and is cut off, leaving just the count.
  EXPECT_EQ("0 active calls\n",
            cvtest::cli("core show channels").substr(cvtest::cli("core show channels").find('\n') + 1));
}

TEST_F(Manager, CallsArePlacedListedAndShown) {
  std::string placed = cvtest::cli("channel originate SIP/5555 Wait 60");
  std::smatch m;
  // The whole output has to match, and the name must end in eight hex digits. The match refers to
  // placed, which therefore stays unchanged while m is used.
  ASSERT_TRUE(std::regex_match(placed, m, std::regex("Placed call (SIP/5555-[0-9a-f]{8})\n"))) << placed;
  std::string name = m[1].str();
  std::string answer = cvtest::manager_run(
      "Action: Originate\nChannel: SIP/5555\nApplication: Wait\nData: 60\nVariable: __SIPADDHEADER1=X-Event-Name:x\n"
      "Variable: COLOR=blue\nAsync: true\n");
  std::string second = channel_of(answer);
  // The expected text is built from the name found in the answer. If none was found, second is
  // empty and the comparison still fails, because the answer then has no such Channel line.
  EXPECT_EQ("Response: Success\r\nMessage: Originate successfully queued\r\nChannel: " + second + "\r\n\r\n", answer);
  char line[128];
  // Builds the row with the listing's column widths: a 17-character name is padded to 32 before
  // the state.
  snprintf(line, sizeof(line), "%-32s %-8s %s\n", name.c_str(), "Up", "Wait(60)");
  std::string channels = cvtest::cli("core show channels");
  EXPECT_NE(std::string::npos, channels.find(line)) << channels;
  EXPECT_NE(std::string::npos, channels.find("2 active calls\n")) << channels;
  std::string shown = cvtest::cli("channel show " + second);
  EXPECT_NE(std::string::npos, shown.find("State:         Up\n")) << shown;
  // Both Variable headers of the one action are kept, in the order sent and with the leading
  // underscores.
  EXPECT_NE(std::string::npos, shown.find("  __SIPADDHEADER1=X-Event-Name:x\n  COLOR=blue\n")) << shown;
  const std::pair<const char *, const char *> refused[] = {
      {"channel originate SIP/nobody Wait 1", "Unable to place the call: Unknown peer\n"},
      {"channel originate SIP/5555 NoSuchApp", "Unable to place the call: Application not found\n"},
      {"channel show SIP/none-00000000", "No such channel 'SIP/none-00000000'.\n"},
  };
  for (const auto &[cmd, out] : refused) EXPECT_EQ(out, cvtest::cli(cmd)) << cmd;
  EXPECT_EQ("Response: Error\r\nMessage: Unknown peer\r\n\r\n",
            cvtest::manager_run("Action: Originate\nChannel: SIP/nobody\nApplication: Wait\n"));
}

TEST_F(Manager, PeersAreReadBySippeer) {
  cvtest::sip_peer_learn("1234", "127.0.0.1:6000", "Moravi Desk 3");
  // The buffer is shared by the cases, so the empty value of the second must overwrite the text
  // the first one left there.
  char buf[64];
  // An empty value with result 0 means a known peer with nothing to report; an unknown peer or an
  // unsupported item gives -1.
  struct {
    const char *function;
    int res;
    const char *value;
  } cases[] = {
      {"SIPPEER(1234,useragent)", 0, "Moravi Desk 3"},
      {"SIPPEER(5555,useragent)", 0, ""},  // configured, never heard from
      {"SIPPEER(4321,useragent)", -1, ""},
      {"SIPPEER(1234,address)", -1, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.res, cvn_func_read(nullptr, c.function, buf, sizeof(buf))) << c.function;
    EXPECT_STREQ(c.value, buf) << c.function;
  }
}

// Uses no fixture class because the one above writes configuration files, and this test is about a
// host without them.
TEST(ManagerDefaults, WithoutParkingConfThereIsTheDefaultLot) {
  cvtest::host_fixture host;
  ASSERT_TRUE(host.start());
  EXPECT_EQ(0, cvtest::manager_port());  // no manager.conf: the listener stays off
  EXPECT_EQ(
      "Response: Success\r\nMessage: Parking lots will follow\r\n\r\n"
      "Event: Parkinglot\r\nName: default\r\nStartExten: 701\r\nStopExten: 720\r\nTimeout: 45\r\n\r\n"
      "Event: ParkinglotsComplete\r\nTotal: 1\r\n\r\n",
      cvtest::manager_run("Action: Parkinglots\n"));
}

}  // namespace
