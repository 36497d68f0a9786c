// The back-off of failed credential checks on its own: where failures are counted (the session,
// and the name as asked from one address whatever its port), who is held back by them and who is
// not, and the bound on what an attacker can make it keep.
#include <gtest/gtest.h>

#include <string>

#include "corvane/logger.h"
#include "corvane_testing.h"
#include "phone_auth_guard.h"

namespace {

class AuthGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_auth_guard_reset();
    cvtest::clock_set(200000);
  }
  void TearDown() override {
    phone_auth_guard_reset();
    cvtest::clock_restore_real();
  }
  // Enough failures of `name` in `session` from `source` to start the back-off.
  static void guess_past_free(const char *name, const char *session, const char *source) {
    for (int n = 0; n <= PHONE_AUTH_FAILURES_FREE; ++n) phone_auth_guard_record(name, session, source, false);
  }
};

TEST_F(AuthGuard, FailuresHoldBackTheirSessionAndAddressOnly) {
  phone_auth_guard_record("alice", "honest-session", "192.0.2.7:5062", true);
  guess_past_free("alice", "guesser-session", "192.0.2.7:5060");
  guess_past_free("bob", "v6-guesser", "[2001:db8::5]:5060");
  guess_past_free("carol", "uri-guesser", "sip:02AABBCCDDEE@198.51.100.3:5062");
  struct {
    const char *why;
    const char *name;
    const char *session;
    const char *source;
    bool refused;
  } cases[] = {
      {"the failing session, from anywhere", "alice", "guesser-session", "203.0.113.1:5060", true},
      {"the failing session, asking another name", "dave", "guesser-session", "203.0.113.1:5060", true},
      {"a new session from the same address, another port", "alice", "new-session", "192.0.2.7:40000", true},
      {"the name in another case", "ALICE", "new-session", "192.0.2.7:5060", true},
      {"another phone's session elsewhere", "alice", "other-session", "203.0.113.1:5060", false},
      {"another name from the same address", "bob", "new-session", "192.0.2.7:5060", false},
      {"a session that already proved the name there", "alice", "honest-session", "192.0.2.7:5062", false},
      {"an IPv6 address, another port", "bob", "new-session", "[2001:db8::5]:6000", true},
      {"another IPv6 address", "bob", "new-session", "[2001:db8::6]:5060", false},
      {"a SIP URI naming the address", "carol", "new-session", "sip:02FFFFFFFFFF@198.51.100.3:6000", true},
      {"a SIP URI naming another address", "carol", "new-session", "sip:02AABBCCDDEE@198.51.100.4:5062", false},
  };
  for (const auto &c : cases) EXPECT_EQ(c.refused, phone_auth_guard_refused(c.name, c.session, c.source)) << c.why;

  // The back-off runs out for everyone it held.
  cvtest::clock_advance(PHONE_AUTH_BACKOFF_FIRST_S);
  for (const auto &c : cases) EXPECT_FALSE(phone_auth_guard_refused(c.name, c.session, c.source)) << c.why;
}

TEST_F(AuthGuard, WhatAnAttackerSendsKeepsItBounded) {
  // Every failure a fresh name, session and address, each name far longer than any phone's.
  const std::string long_name(1000, 'n');
  for (size_t n = 0; n < 2 * PHONE_AUTH_RECORDS_MAX; ++n) {
    const std::string tail = std::to_string(n);
    const std::string source = "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
                               std::to_string(n % 256) + ":5060";
    phone_auth_guard_record((long_name + tail).c_str(), ("s" + tail).c_str(), source.c_str(), false);
  }
  EXPECT_LE(phone_auth_guard_records(), PHONE_AUTH_RECORDS_MAX);
  EXPECT_LE(phone_auth_guard_key_bytes(), PHONE_AUTH_RECORDS_MAX * PHONE_AUTH_KEY_MAX);
  // The latest guesser is still held back.
  guess_past_free("alice", "last", "10.9.9.9:5060");
  EXPECT_TRUE(phone_auth_guard_refused("alice", "next", "10.9.9.9:5061"));
}

}  // namespace
