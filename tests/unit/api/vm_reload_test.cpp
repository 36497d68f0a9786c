// Voicemail methods while the phones' file is reloaded over and over: a request reads a line's
// mailbox as one run left it, never as a run is rebuilding it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "phone_users.h"
#include "phone_settings.h"

namespace {

using namespace api_test;

class VoicemailDuringReloads : public ApiFixture {};

TEST_F(VoicemailDuringReloads, FolderListNeverMissesTheMailbox) {
  // Alice's line is reset by her section at the top and gets its mailbox from its own section at
  // the bottom, with many phones between: most of each run lies between the two.
  std::string text = "[general]\n[alice]\ntype=phone\nline=6001\npin=1234\n";
  for (int i = 0; i < 300; ++i)
    text += "[p" + std::to_string(i) + "]\ntype=phone\nline=" + std::to_string(7000 + i) + "\n";
  text += "[6001]\ntype=line\nmailbox=6001@default\n";
  host.write_config(PHONE_CONFIG_FILE, text);
  phone_user_load_config(PHONE_CONFIG_FILE);

  const std::string request = xml_request("kestrelux.users.voicemail.getFolderList", "<account_id>6001</account_id>");
  const std::string refused = kHeader + xml_error("kestrelux.users.voicemail.getFolderList", 27168) + kTail;
  const std::string answer = call_alice(request);
  ASSERT_NE(answer, refused);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<int> refusals{0};
  std::atomic<int> others{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = call_alice(request);
      if (got == refused) {
        refusals.fetch_add(1);
      } else if (got != answer) {
        others.fetch_add(1);
      }
      calls.fetch_add(1);
    }
  });
  for (int run = 0; run < 200; ++run) phone_user_load_config(PHONE_CONFIG_FILE);
  stop = true;
  reader.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(refusals.load(), 0) << "of " << calls.load() << " calls";
  EXPECT_EQ(others.load(), 0) << "of " << calls.load() << " calls";
}

}  // namespace
