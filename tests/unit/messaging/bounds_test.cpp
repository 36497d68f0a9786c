// What outsiders can make the read path hold: handshake parts, admitted without a session, never
// join a session's message; partial messages are bounded in number (in all and per source), in
// parts and in bytes; and a flood of parts that never complete a message holds memory below a
// fixed ceiling while a phone in session keeps being served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "msg_fixture.h"
#include "phone_protocol.h"

namespace {

using msg_path_test::header_list;
using msg_path_test::MsgPath;

constexpr time_t T0 = 1700000000;
constexpr const char *kDroppedPrefix = "Message part from ";

class BoundsTest : public MsgPath {
 protected:
  void SetUp() override {
    MsgPath::SetUp();
    cvtest::clock_set(T0);
    keys = handshake();
    ASSERT_FALSE(keys.id.empty());
    cvtest::log_clear();
  }
  static header_list numbered(header_list h, int seq, bool final) {
    h.push_back({PHONE_HDR_SEQUENCE, std::to_string(seq)});
    if (final) h.push_back({PHONE_HDR_FINISHED, "1"});
    return h;
  }
  // A handshake part as an outsider sends it: no session needed.
  static header_list outsider_part(const std::string &id, int seq) {
    return numbered(
        {{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_HANDSHAKE}, {PHONE_HDR_ID, id}, {PHONE_HDR_CONTACT, "<sip:x@127.0.0.1:9>"}},
        seq, false);
  }
  // Injects a ping of the session and reads until it comes out; false when it did not.
  bool ping_served(const std::string &id) {
    inject(request_headers(PHONE_REQ_PING, id, keys));
    for (;;) {
      auto m = read(5000);
      if (!m) return false;
      if (std::string(m->id) == id) return true;
    }
  }
  static size_t dropped_warnings() { return cvtest::log_find_containing(CVN_LOG_WARNING, kDroppedPrefix).size(); }
  msg_path_test::session_keys keys;
};

// A handshake part that names a session and the ID of its half-received request is kept apart:
// the request still needs its own part 1.
TEST_F(BoundsTest, HandshakePartsNeverJoinASessionsMessage) {
  header_list victim = request_headers(PHONE_REQ_PING, "victim-req", keys);
  inject(numbered(victim, 0, false), "victim;");
  header_list forged = numbered({{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_HANDSHAKE},
                                 {PHONE_HDR_ID, "victim-req"},
                                 {PHONE_HDR_SESSION, keys.id},
                                 {PHONE_HDR_CONTACT, "<sip:x@127.0.0.9:9>"}},
                                1, true);
  inject(forged, "attacker", "127.0.0.9:9");
  ASSERT_TRUE(ping_served("marker"));
  EXPECT_EQ(phone_msg_incoming_pending(), 2);

  inject(numbered(victim, 1, true), "victim-end");
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->id, "victim-req");
  EXPECT_STREQ(cvn_str_buffer(m->body), "victim;victim-end");
}

// Each bound: what fits is kept (and a message within the bounds completes), the first part
// beyond it is dropped with a warning naming its source.
TEST_F(BoundsTest, PartialMessagesAreBounded) {
  // Per source: the ninth partial message from one host (whatever its port) is refused, another
  // host still gets in.
  for (int i = 0; i < PHONE_PARTIAL_MAX_PER_SOURCE + 1; i++)
    inject(outsider_part("src-" + std::to_string(i), 1), "", "127.0.0.7:" + std::to_string(1000 + i));
  inject(outsider_part("other", 1), "", "127.0.0.8:1000");
  ASSERT_TRUE(ping_served("m1"));
  EXPECT_EQ(phone_msg_incoming_pending(), PHONE_PARTIAL_MAX_PER_SOURCE + 1);
  EXPECT_EQ(cvtest::log_find_containing(CVN_LOG_WARNING,
                                        "Message part from 127.0.0.7 dropped: too many partial messages from this "
                                        "address (1 dropped in all).\n")
                .size(),
            1u);

  // In all: sources enough to reach the bound, then one more message from a fresh source.
  phone_msg_incoming_release();
  ASSERT_EQ(phone_msg_incoming_create(), 0);
  for (int i = 0; i < PHONE_PARTIAL_MAX_MESSAGES + 1; i++)
    inject(outsider_part("all-" + std::to_string(i), 1), "", "127.0.1." + std::to_string(i) + ":9");
  ASSERT_TRUE(ping_served("m2"));
  EXPECT_EQ(phone_msg_incoming_pending(), PHONE_PARTIAL_MAX_MESSAGES);

  // Parts and bytes of one message: a message at the bound completes, one past it never does.
  struct message_case {
    const char *id;
    int parts;
    size_t body_bytes;
    bool completes;
  } cases[] = {
      {"parts-at-bound", PHONE_PARTIAL_MAX_PARTS, 10, true},
      {"parts-past-bound", PHONE_PARTIAL_MAX_PARTS + 1, 10, false},
      {"bytes-within", 20, 2000, true},
      {"bytes-past", 40, 2000, false},
  };
  for (const message_case &c : cases) {
    phone_msg_incoming_release();
    ASSERT_EQ(phone_msg_incoming_create(), 0);
    cvtest::log_clear();
    cvtest::clock_advance(PHONE_PARTIAL_MAX_AGE);  // lets a rate-limited warning out again
    header_list h = request_headers(PHONE_REQ_PING, c.id, keys);
    for (int seq = 0; seq < c.parts; seq++)
      inject(numbered(h, seq, seq == c.parts - 1), std::string(c.body_bytes, 'b'));
    inject(request_headers(PHONE_REQ_PING, "after", keys));
    auto m = read();
    ASSERT_TRUE(m) << c.id;
    EXPECT_STREQ(m->id, c.completes ? c.id : "after");
    if (c.completes) {
      auto next = read();
      ASSERT_TRUE(next);
      EXPECT_STREQ(next->id, "after");
    }
    EXPECT_EQ(dropped_warnings(), c.completes ? 0u : 1u) << c.id;
  }
}

// Phones behind one address (a site behind NAT or a border proxy) send two-part messages at once,
// every first part before any second. The site is held up only beyond the bound for one source;
// the messages refused there hold no place, since their second parts are refused too, so the
// next wave is served whole; and a refused message sent again from its first part gets in.
TEST_F(BoundsTest, PhonesBehindOneAddressSendTwoPartMessagesAtOnce) {
  const std::string site = "127.0.0.7";
  auto wave = [&](const std::string &name, int phones) {
    for (int seq = 0; seq < 2; seq++)
      for (int p = 0; p < phones; p++) {
        header_list h = request_headers(PHONE_REQ_PING, name + "-" + std::to_string(p), keys);
        inject(numbered(h, seq, seq == 1), "", site + ":" + std::to_string(5000 + p));
      }
    inject(request_headers(PHONE_REQ_PING, name + "-end", keys), "", site + ":4999");
    int served = 0;
    for (;;) {
      auto m = read(5000);
      if (!m || std::string(m->id) == name + "-end") return served;
      served++;
    }
  };
  EXPECT_EQ(wave("site", 12), 12) << "a site of a dozen phones fits";
  EXPECT_EQ(phone_msg_incoming_pending(), 0);

  const int over = PHONE_PARTIAL_MAX_PER_SOURCE + 4;
  EXPECT_EQ(wave("over", over), PHONE_PARTIAL_MAX_PER_SOURCE);
  EXPECT_EQ(phone_msg_incoming_pending(), 0) << "no second part of a refused message opened a record";
  EXPECT_EQ(wave("next", PHONE_PARTIAL_MAX_PER_SOURCE), PHONE_PARTIAL_MAX_PER_SOURCE);

  header_list again = request_headers(PHONE_REQ_PING, "over-" + std::to_string(over - 1), keys);
  inject(numbered(again, 0, false), "", site + ":6000");
  inject(numbered(again, 1, true), "", site + ":6000");
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->id), "over-" + std::to_string(over - 1));
}

// A message one of whose parts was refused at a bound of its own can never complete: its record
// goes at once, and its later parts open none.
TEST_F(BoundsTest, MessageWithARefusedPartLeavesNoRecord) {
  header_list h = request_headers(PHONE_REQ_PING, "too-long", keys);
  for (int seq = 0; seq < PHONE_PARTIAL_MAX_PARTS + 3; seq++) inject(numbered(h, seq, false), "b");
  ASSERT_TRUE(ping_served("after"));
  EXPECT_EQ(phone_msg_incoming_pending(), 0);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Many sources send parts that never complete a message (part 0 never comes) while a phone in
// session pings: what the read path holds stays under the bounds' ceiling, every ping is served,
// and the figures are printed.
TEST_F(BoundsTest, FloodOfUnfinishedPartsStaysBelowTheCeiling) {
  constexpr int kSources = 64;
  constexpr int kRounds = 40;
  constexpr int kIdsPerSource = 4;
  const std::string body(300, 'f');
  const long rss_before = rss_kib();
  std::vector<double> ping_ms;
  int parts = 0;
  for (int round = 0; round < kRounds; round++) {
    for (int s = 0; s < kSources; s++) {
      const std::string source = "127.0.2." + std::to_string(s) + ":" + std::to_string(2000 + round);
      for (int id = 0; id < kIdsPerSource; id++) {
        inject(outsider_part("flood-" + std::to_string(s) + "-" + std::to_string(id), round + 1), body, source);
        parts++;
      }
    }
    cvtest::msg_records_clear();  // the test host's own records are not the module's memory
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ping_served("ping-" + std::to_string(round)));
    ping_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const int64_t held = phone_msg_incoming_pending_bytes();
  const int64_t ceiling = int64_t{PHONE_PARTIAL_MAX_MESSAGES} * PHONE_PARTIAL_MAX_BYTES;
  EXPECT_LE(phone_msg_incoming_pending(), PHONE_PARTIAL_MAX_MESSAGES);
  EXPECT_LE(held, ceiling);
  EXPECT_EQ(dropped_warnings(), 1u) << "one warning per interval however many parts are dropped";
  std::sort(ping_ms.begin(), ping_ms.end());
  printf(
      "part flood: %d parts of %zu bytes from %d sources; %d partial messages hold %lld bytes (ceiling %lld); "
      "resident memory grew %ld KiB; %zu of %d pings served, median %.2f ms, slowest %.2f ms\n",
      parts, body.size(), kSources, phone_msg_incoming_pending(), static_cast<long long>(held),
      static_cast<long long>(ceiling), rss_kib() - rss_before, ping_ms.size(), kRounds, ping_ms[ping_ms.size() / 2],
      ping_ms.back());
}

}  // namespace
