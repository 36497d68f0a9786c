// Who may hold a manager connection: the bounds on connections that have not logged in (apart
// from the logged-in sessions), the back-off of failed logins from one address, and what a client
// that is turned away reads before the connection closes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "manager_admission.h"
#include "manager_client.h"

namespace {

using corvane::manager_admission;
using mantest::manager_client;

constexpr const char GREETING[] = "Corvane Manager/1.0.0\r\n";
constexpr const char WAITING[] = "Too many connections are waiting to log in";
constexpr const char WAITING_HERE[] = "Too many connections from this address are waiting to log in";
constexpr time_t T0 = 100000;

// Admits connections and keeps the slots of those admitted.
struct crowd {
  manager_admission &gate;
  std::vector<manager_admission::ticket> held;
  std::string come(const std::string &address, bool loopback, time_t now = T0) {
    manager_admission::ticket t;
    std::string why = gate.admit(address, loopback, now, &t);
    if (why.empty()) held.push_back(std::move(t));
    return why;
  }
};

TEST(ManagerAdmission, ConnectionsNotLoggedInAreBoundedApartFromSessions) {
  manager_admission gate;
  crowd c{gate, {}};
  for (int i = 0; i < corvane::MANAGER_MAX_UNAUTHENTICATED_PER_ADDRESS; ++i) EXPECT_EQ("", c.come("192.0.2.1", false));
  EXPECT_EQ(WAITING_HERE, c.come("192.0.2.1", false));
  // Sources elsewhere together leave the loopback share free.
  for (const char *a : {"192.0.2.2", "192.0.2.3"})
    for (int i = 0; i < 4; ++i) EXPECT_EQ("", c.come(a, false)) << a;
  EXPECT_EQ(WAITING, c.come("192.0.2.4", false));
  for (int i = 0; i < 4; ++i) EXPECT_EQ("", c.come("127.0.0.1", true));
  EXPECT_EQ(corvane::MANAGER_MAX_UNAUTHENTICATED, gate.unauthenticated());
  EXPECT_EQ(WAITING, c.come("127.0.0.2", true));

  // A connection that logs in leaves the waiting ones' slot for a session's.
  EXPECT_EQ(nullptr, gate.log_in(&c.held[0]));
  EXPECT_EQ(corvane::MANAGER_MAX_UNAUTHENTICATED - 1, gate.unauthenticated());
  EXPECT_EQ(1, gate.sessions());
  EXPECT_EQ("", c.come("192.0.2.1", false));
  // Every slot comes back when its connection ends.
  c.held.clear();
  EXPECT_EQ(0, gate.unauthenticated());
  EXPECT_EQ(0, gate.sessions());
}

TEST(ManagerAdmission, SessionsHaveTheirOwnBound) {
  manager_admission gate;
  crowd c{gate, {}};
  for (int i = 0; i < corvane::MANAGER_MAX_SESSIONS; ++i) {
    ASSERT_EQ("", c.come("127.0.0.1", true)) << i;
    ASSERT_EQ(nullptr, gate.log_in(&c.held.back())) << i;
  }
  EXPECT_EQ(0, gate.unauthenticated());
  ASSERT_EQ("", c.come("127.0.0.1", true)) << "a full set of sessions leaves the waiting slots free";
  EXPECT_STREQ("Too many sessions are logged in", gate.log_in(&c.held.back()));
  EXPECT_EQ(1, gate.unauthenticated());
  EXPECT_EQ(corvane::MANAGER_MAX_SESSIONS, gate.sessions());
}

TEST(ManagerAdmission, FailedLoginsBackOffForTheirAddress) {
  manager_admission gate;
  crowd c{gate, {}};
  for (int n = 0; n < corvane::MANAGER_LOGIN_FAILURES_FREE; ++n) gate.login_failed("192.0.2.9", T0);
  EXPECT_EQ(0, gate.login_refused_for("192.0.2.9", T0)) << "the free failures cost nothing";
  gate.login_failed("192.0.2.9", T0);
  EXPECT_EQ(2, gate.login_refused_for("192.0.2.9", T0));
  EXPECT_EQ(0, gate.login_refused_for("192.0.2.10", T0));
  EXPECT_EQ("Too many failed logins from this address; try again in 2 s", c.come("192.0.2.9", false));
  EXPECT_EQ(0, gate.login_refused_for("192.0.2.9", T0 + 2));
  gate.login_failed("192.0.2.9", T0 + 2);
  EXPECT_EQ(4, gate.login_refused_for("192.0.2.9", T0 + 2)) << "each further failure doubles it";
  const time_t later = T0 + corvane::MANAGER_LOGIN_WINDOW_S + corvane::MANAGER_LOGIN_BACKOFF_MAX_S;
  gate.login_failed("192.0.2.9", later);
  EXPECT_EQ(0, gate.login_refused_for("192.0.2.9", later)) << "a new window starts free";

  // A flood of failures from fresh addresses keeps the records bounded and pushes out no back-off.
  for (int n = 0; n <= corvane::MANAGER_LOGIN_FAILURES_FREE; ++n) gate.login_failed("198.51.100.1", later);
  for (size_t n = 0; n < 3 * corvane::MANAGER_LOGIN_RECORDS_MAX; ++n)
    gate.login_failed("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256), later);
  EXPECT_LE(gate.failure_records(), corvane::MANAGER_LOGIN_RECORDS_MAX);
  EXPECT_EQ(2, gate.login_refused_for("198.51.100.1", later));
}

class ManagerAdmissionOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.write_config("manager.conf",
                       "[general]\nenabled = yes\nbindaddr = 127.0.0.1\nport = 0\n"
                       "[admin]\nsecret = adm1n-secret\nread = all\nwrite = all\n");
    ASSERT_TRUE(host_.start());
    port_ = cvtest::manager_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    cvtest::clock_restore_real();
    host_.stop();
  }
  // The administrator, from 127.0.0.1, is let in and runs an action.
  void administrator_gets_in() {
    manager_client admin(port_);
    ASSERT_EQ(GREETING, admin.line());
    ASSERT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", admin.login("admin", "adm1n-secret"));
    admin.send("Action: Ping\r\n\r\n");
    EXPECT_EQ("Response: Success\r\nMessage: Pong\r\n\r\n", admin.block());
  }
  // What a turned-away client reads after the greeting: an error answer saying why, then the close.
  static void expect_turned_away(manager_client &c, const std::string &why) {
    EXPECT_EQ("Response: Error\r\nMessage: " + why + "\r\n\r\n", c.block());
    EXPECT_TRUE(c.closed_by_server());
  }
  cvtest::host_fixture host_;
  int port_ = 0;
};

// Connections that never log in, from one address, take only that address's share of the
// waiting slots; the others are told why and closed, and the administrator still gets in.
TEST_F(ManagerAdmissionOverTcp, ACrowdThatNeverLogsInKeepsNoAdministratorOut) {
  cvtest::clock_set(T0);
  std::vector<std::unique_ptr<manager_client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<manager_client>(port_, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_EQ(GREETING, idle.back()->line()) << i;
  }
  administrator_gets_in();
  for (size_t i = corvane::MANAGER_MAX_UNAUTHENTICATED_PER_ADDRESS; i < idle.size(); ++i)
    expect_turned_away(*idle[i], WAITING_HERE);
  // One notice for the crowd, not one a connection.
  EXPECT_EQ(1u, cvtest::log_find_containing(CVN_LOG_NOTICE, std::string("refused: ") + WAITING_HERE).size());
}

// Two connections from one address guess at once, three logins each: the free failures are
// checked, then the address is refused, a new connection at once and a waiting one at its next
// Login, even with the right secret, while the administrator elsewhere gets in. The back-off runs
// on the host clock, so it ends without waiting.
TEST_F(ManagerAdmissionOverTcp, GuessesFromOneAddressAreHeldBackAndTheAdministratorIsNot) {
  cvtest::clock_set(T0);
  manager_client waiting(port_, "127.0.0.3");
  ASSERT_EQ(GREETING, waiting.line());
  const std::string wrong = "Action: Login\r\nUsername: admin\r\nSecret: wrong-guess\r\n\r\n";
  std::vector<std::thread> guessers;
  for (int g = 0; g < 2; ++g) {
    guessers.emplace_back([&] {
      manager_client c(port_, "127.0.0.3");
      EXPECT_EQ(GREETING, c.line());
      c.send(wrong + wrong + wrong);
      for (int n = 0; n < 3; ++n) EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n", c.block());
      EXPECT_TRUE(c.closed_by_server());
    });
  }
  for (auto &t : guessers) t.join();
  EXPECT_EQ(6u, cvtest::log_find_containing(CVN_LOG_NOTICE, "Failed manager login for 'admin' from 127.0.0.3:").size());

  const std::string held = "Too many failed logins from this address; try again in 2 s";
  manager_client again(port_, "127.0.0.3");
  EXPECT_EQ(GREETING, again.line());
  expect_turned_away(again, held);
  EXPECT_EQ("Response: Error\r\nMessage: " + held + "\r\n\r\n", waiting.login("admin", "adm1n-secret"));
  EXPECT_TRUE(waiting.closed_by_server());
  EXPECT_EQ(6u, cvtest::log_find_containing(CVN_LOG_NOTICE, "Failed manager login").size())
      << "a refused login was checked";
  administrator_gets_in();

  cvtest::clock_advance(2);
  manager_client after(port_, "127.0.0.3");
  EXPECT_EQ(GREETING, after.line());
  EXPECT_EQ("Response: Success\r\nMessage: Authentication accepted\r\n\r\n", after.login("admin", "adm1n-secret"));
}

}  // namespace
