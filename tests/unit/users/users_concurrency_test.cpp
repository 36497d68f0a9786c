// Readers on other threads while configuration runs rebuild phones and lines.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "phone_ref.h"
#include "scoped_lock.h"
#include "corvane_testing_manager.h"
#include "users_fixture.h"

namespace {

class UsersConcurrency : public UsersFixture {};

std::string phones(int variant) {
  std::string s = "[general]\n";
  for (int i = 0; i < 20; ++i) {
    s += "[p" + std::to_string(i) + "]\ntype=phone\npin=" + std::to_string(variant) + "\n";
    s += "line=" + std::to_string(6000 + (i + variant) % 25) + "\nline=" + std::to_string(6100 + i) + "\n";
    if ((i + variant) % 3 == 0) s += "external_line=trunk" + std::to_string(i) + "\n";
  }
  return s;
}

TEST_F(UsersConcurrency, ReloadWhileReading) {
  load(phones(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&stop, t] {
      char buf[PHONE_NAME_SIZE];
      while (!stop.load()) {
        for (int i = 0; i < 20; ++i) {
          std::string name = "p" + std::to_string(i);
          phone_ref<phone_user> u(phone_user_find(name.c_str()));
          if (!u) continue;
          buf[0] = '\0';
          phone_user_get_primary_line_name(u.get(), buf, sizeof buf);
          phone_user_has_line(u.get(), "6100");
          phone_ref<phone_line> l(phone_user_get_primary_line(u.get()));
          if (l) {
            phone_object_lock lock(l.get());
            volatile size_t n = strlen(l->context) + strlen(l->secret);
            (void)n;
          }
          char mailbox[64];
          phone_mailbox_by_line(buf, mailbox, sizeof mailbox);
          if (t == 0) {
            phone_presence_update(u.get(), 2, "busy");
            char *message = nullptr;
            phone_presence_option_unref(phone_presence_get_current(u.get(), &message));
            free(message);
          }
        }
      }
    });
  }
  for (int run = 1; run <= 30; ++run) {
    load(phones(run));
    hook(sip_config_hook_cb, "sip.conf", "[general]\ncontext=c" + std::to_string(run % 2) + "\n[6001]\nsecret=x\n");
  }
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(phone_user_count(), 20);
}

// The administrator's commands on CLI and manager threads while runs relink phones and lines: each
// gives its whole answer, and the show-lines check (the phones' container lock, then each
// phone's) meets no run in the other order.
TEST_F(UsersConcurrency, AdministratorCommandsDuringReloads) {
  load(phones(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> admins;
  const char *commands[] = {"moravi_phones show lines", "moravi_phones show phones", "moravi_phones show phone p3",
                            "moravi_phones show line 6103", "moravi_phones reconfigure all"};
  for (const char *command : commands) {
    admins.emplace_back([&stop, command] {
      while (!stop.load()) {
        cvtest::cli_result r = cvtest::cli_run(command);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_FALSE(r.output.empty()) << command;
        // The offers are ignored; the call is there to walk the phones while they are being
        // rebuilt.
        cvtest::cli_complete("moravi_phones show phone p1");
      }
    });
  }
  for (const char *action :
       {"Action: MoraviPhoneReconfigure\r\nPhoneName: p4\r\n", "Action: MoraviPhoneReconfigureAll\r\n"}) {
    // p4 has no location, so an error is as good as a success here: what counts is that a response
    // comes back.
    admins.emplace_back([&stop, action] {
      while (!stop.load()) EXPECT_NE(cvtest::manager_run(action).find("Response: "), std::string::npos) << action;
    });
  }
  for (int run = 1; run <= 30; ++run) load(phones(run));
  stop = true;
  for (auto &a : admins) a.join();
}

}  // namespace
