// Saves from several threads at once share the store's cipher context: each record's salt and
// data must still belong together.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "persistence_fixture.h"

namespace {

using namespace persistence_test;

class SessionStoreConcurrency : public StoreFixture {};

TEST_F(SessionStoreConcurrency, ParallelSavesEachRestoreTheirOwnPassword) {
  constexpr int kThreads = 4;
  constexpr int kSaves = 20;
  for (int t = 0; t < kThreads; t++) {
    const std::string id = "par" + std::to_string(t);
    phone_session_ref s(session_alloc(nullptr, "sip:phone@127.0.0.1:5062",
                                      phone_support::test_certs().ec_phone.cert_pem.c_str(), id.c_str()));
    ASSERT_TRUE(s);
    const std::string key = common_password(static_cast<char>('A' + t));
    phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(key.data()), 40);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      const std::string id = "par" + std::to_string(t);
      for (int i = 0; i < kSaves; i++) phone_msg_session_mark_authenticated(id.c_str());
    });
  }
  for (std::thread &th : threads) th.join();

  restart_sessions();
  ASSERT_EQ(phone_session_db_restore_all(), kThreads);
  for (int t = 0; t < kThreads; t++) {
    const std::string id = "par" + std::to_string(t);
    EXPECT_EQ(key_of(find(id.c_str())), common_password(static_cast<char>('A' + t))) << id;
  }
}

// Marks of one session on two threads at once: whichever comes last, the stored record agrees
// with it (a record for an active session, none for an inactive one).
TEST_F(SessionStoreConcurrency, TheRecordFollowsTheLastMark) {
  const char *id = "marks";
  {
    phone_session_ref s(
        session_alloc(nullptr, "sip:phone@127.0.0.1:5062", phone_support::test_certs().ec_phone.cert_pem.c_str(), id));
    ASSERT_TRUE(s);
    const std::string key = common_password();
    phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(key.data()), 40);
  }
  constexpr int kRounds = 300;
  int disagreements = 0;
  for (int round = 0; round < kRounds; round++) {
    std::thread active([id] { phone_msg_session_mark_authenticated(id); });
    std::thread inactive([id] { phone_msg_session_mark_inactive(id); });
    active.join();
    inactive.join();
    const bool is_inactive = flags_of(id) & SESSION_FLAG_INACTIVE;
    const bool stored_record = stored(kSessions).count("/MoraviPhoneSessions/marks") == 1;
    if (is_inactive == stored_record) disagreements++;
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
