// Manager sessions on their own threads at once: placing, parking and listing calls while events
// fan out to every session and a hook comes and goes. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/manager.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "manager_client.h"

namespace {

// Atomic, so that increments made by several threads at once are no data race.
std::atomic<int> hook_calls{0};

int count_events(int, const char *, char *) {
  ++hook_calls;
  return 0;
}

TEST(ManagerConcurrency, SessionsParkAndListWhileAHookComesAndGoes) {
  cvtest::host_fixture host;
  host.write_config("manager.conf",
                    "[general]\nenabled = yes\nport = 0\n[admin]\nsecret = s\nread = all\nwrite = all\n");
  host.write_config("parking.conf", "[big]\nspaces = 1-1000\ntimeout = 600\n");
  host.write_config("sip.conf",
                    "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[7000]\nhost = 127.0.0.1\nport = 5999\n");
  constexpr int kClients = 4, kRounds = 15;
  // Every call goes to the one peer and stays parked until the end.
  host.write_config("corvane.conf", "[calls]\nmaxcallsperpeer = " + std::to_string(kClients * kRounds) + "\n");
  ASSERT_TRUE(host.start());
  std::atomic<bool> running{true};
  std::thread churn([&] {
    cvn_manager_custom_hook hook = {"churn", count_events, {nullptr}};
    while (running) {
      cvn_manager_register_hook(&hook);
      cvn_manager_unregister_hook(&hook);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> parked{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      mantest::manager_client c(cvtest::manager_port());
      c.line();
      std::string login = c.login("admin", "s");
      if (login.find("Success") == std::string::npos) {
        ADD_FAILURE() << "login: " << login;
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        // Other sessions' ParkedCall events interleave with this session's answers.
        auto answer = [&c] {
          std::string b;
          do b = c.block(10000);
          while (b.rfind("Event: ", 0) == 0);
          return b;
        };
        c.send("Action: Originate\r\nChannel: SIP/7000\r\nApplication: Wait\r\nData: 60\r\n\r\n");
        std::string placed = answer();
        size_t at = placed.find("Channel: ");
        if (at == std::string::npos) {
          ADD_FAILURE() << "originate: " << placed;
          return;
        }
        std::string name = placed.substr(at + 9, placed.find("\r\n", at) - at - 9);
        c.send("Action: Park\r\nParkinglot: big\r\nChannel: " + name + "\r\nParker: SIP/1-1\r\n\r\n");
        if (answer() == "Response: Success\r\nMessage: Park successful\r\n\r\n") ++parked;
      }
    });
  }
  for (auto &t : clients) t.join();
  running = false;
  churn.join();
  EXPECT_EQ(kClients * kRounds, parked.load());
  std::string listing = cvtest::manager_run("Action: ParkedCalls\n");
  EXPECT_NE(std::string::npos, listing.find("Total: " + std::to_string(kClients * kRounds) + "\r\n"));
}

}  // namespace
