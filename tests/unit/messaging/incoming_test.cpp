// The read path: admission by session, the protocol's drop rules, the session-timeout answer,
// gathering parts by session and ID, joining and decrypting, and the sweep of idle records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/logger.h"
#include "msg_fixture.h"
#include "phone_protocol.h"
#include "phone_session.h"

namespace {

using msg_path_test::header_list;
using msg_path_test::MsgPath;

// The tests run on a clock that they set themselves; time moves just when one calls clock_advance,
// so limits in seconds can be checked exactly and without waiting.
constexpr time_t T0 = 1700000000;

// Starts each test with one established session, whose ID and password are in keys. Messages are
// injected as raw headers and body and fetched with read(), which returns null when nothing
// completes in time.
class IncomingTest : public MsgPath {
 protected:
  void SetUp() override {
    MsgPath::SetUp();
    // Set before the handshake so that the session's idle time counts from T0.
    cvtest::clock_set(T0);
    keys = handshake();
    ASSERT_FALSE(keys.id.empty());
  }
  // A plain one-part ping of this session, to show that the reader goes on past dropped parts.
  void inject_marker(const std::string &id = "marker") { inject(request_headers(PHONE_REQ_PING, id, keys)); }
  // A part that should have been dropped or held back but was handed out would arrive here in
  // place of the marker, and its ID would not match.
  void expect_marker_next(const std::string &id = "marker") {
    auto m = read();
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->id, id.c_str());
  }
  // The order holds indexes into parts: {1, 2, 0} sends the second, the third and then the first.
  void inject_parts(const std::vector<msg_path_test::part_spec> &parts, const std::vector<int> &order) {
    for (int i : order) inject(parts[static_cast<size_t>(i)].headers, parts[static_cast<size_t>(i)].body);
  }
  msg_path_test::session_keys keys;
};

// No sequence, finished or salt header is added here, and the message must complete at once. The
// model is the second word of the user agent, and host and port come from the address inside the
// angle brackets.
TEST_F(IncomingTest, OnePartRequestCompletesOnArrivalWithItsFields) {
  header_list h = request_headers("tokenrequest", "id-1", keys);
  h.push_back({PHONE_HDR_USERNAME, "alice"});
  h.push_back({PHONE_HDR_USER_AGENT, "moravi M500 1.2.3"});
  h.push_back({PHONE_HDR_TO, "<sip:proxy@10.0.0.9:5070>"});
  h.push_back({PHONE_HDR_PASSWORD, "plain-pin"});
  inject(h, "plain body");
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->request_type, "tokenrequest");
  EXPECT_STREQ(m->session_id, keys.id.c_str());
  EXPECT_STREQ(m->username, "alice");
  EXPECT_STREQ(m->mac, msg_path_test::kMac);
  EXPECT_STREQ(m->phone_model, "M500");
  EXPECT_STREQ(m->to_host, "10.0.0.9");
  EXPECT_STREQ(m->to_port, "5070");
  EXPECT_STREQ(m->password, "");  // secrets are read only from encrypted messages
  EXPECT_STREQ(m->response_uri, "sip:127.0.0.1:5062");
  EXPECT_STREQ(cvn_str_buffer(m->body), "plain body");
}

// The host is found with or without a display name and angle brackets. A missing port gives an
// empty string, an IPv6 address loses its square brackets, and a tel address gives neither host
// nor port. The model is the word after one space behind the vendor's name, in any letter case;
// two spaces or another vendor leave it empty.
TEST_F(IncomingTest, ToAndUserAgentTable) {
  struct to_case {
    const char *to;
    const char *agent;
    const char *host;
    const char *port;
    const char *model;
  } cases[] = {
      {"sip:10.0.0.5:5060", "Moravi M700", "10.0.0.5", "5060", "M700"},
      {"\"Desk\" <sip:desk@example.net>", "MORAVI X1 extra", "example.net", "", "X1"},
      {"<sip:u@[::1]:5062>", "Moravi  M500", "::1", "5062", ""},
      {"tel:12345", "Other M500", "", "", ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    // Each case has its own ID, so that no two can be taken for parts of one message.
    std::string id = "to-" + std::to_string(n++);
    header_list h = request_headers(PHONE_REQ_PING, id, keys);
    h.push_back({PHONE_HDR_TO, c.to});
    h.push_back({PHONE_HDR_USER_AGENT, c.agent});
    inject(h);
    auto m = read();
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->to_host, c.host);
    EXPECT_STREQ(m->to_port, c.port);
    EXPECT_STREQ(m->phone_model, c.model);
  }
}

TEST_F(IncomingTest, EncryptedPartsOutOfOrderJoinAndDecryptWithSecretHeaders) {
  auto salt = phone_support::random_salt();
  (void)salt;
  std::string plaintext(2500, 'p');
  plaintext += "<end>";
  header_list h = request_headers(PHONE_REQ_CORVANE, "multi", keys);
  auto parts = encrypted_parts(h, keys, plaintext, 3);
  // The secret header goes on the lowest part under the message salt.
  auto wire_salt = phone_support::parse_salt(parts[0].headers[5].second);
  ASSERT_TRUE(wire_salt);
  parts[0].headers.push_back(
      {PHONE_HDR_CONFIG_TOKEN, phone_support::encrypt_one_shot(keys.password, *wire_salt, "tok")});
  // Part 0 arrives last, so the message completes with the part that carries the secret header.
  // The joined body must still start with it, since the cipher text is chained across the parts.
  inject_parts(parts, {1, 2, 0});
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(cvn_str_buffer(m->body)), plaintext);
  EXPECT_STREQ(m->config_token, "tok");
  // The record is gone from the pending list once its message has been handed out.
  EXPECT_EQ(phone_msg_incoming_pending(), 0);
}

TEST_F(IncomingTest, EncryptedEmptyBodyStillDecryptsItsSecrets) {
  auto salt = phone_support::random_salt();
  // The salt header is what marks the message as encrypted; the body stays empty. Both secrets are
  // encrypted on their own under that same salt, and each must be readable without any body to
  // decrypt.
  header_list h = request_headers(PHONE_REQ_VERIFY, "verify", keys);
  h.push_back({PHONE_HDR_SALT, phone_support::salt_text(salt)});
  h.push_back({PHONE_HDR_CONFIG_TOKEN, phone_support::encrypt_one_shot(keys.password, salt, "token-1")});
  h.push_back({PHONE_HDR_CONFIG_PASSWORD, phone_support::encrypt_one_shot(keys.password, salt, "global")});
  inject(h);
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->config_token, "token-1");
  EXPECT_STREQ(m->config_password, "global");
  EXPECT_STREQ(cvn_str_buffer(m->body), "");
}

// A message completes only when every number from 0 to the final one is there; a repeated number
// is ignored rather than counted.
TEST_F(IncomingTest, RepeatedNumberDoesNotCompleteAMessage) {
  header_list h = request_headers(PHONE_REQ_PING, "gaps", keys);
  auto part = [&](int seq, bool fin, const std::string &body) {
    header_list p = h;
    p.push_back({PHONE_HDR_SEQUENCE, std::to_string(seq)});
    if (fin) p.push_back({PHONE_HDR_FINISHED, "1"});
    inject(p, body);
  };
  part(0, false, "a");
  // The same number again with another body. The result "abc" rather than "Abc" shows that the
  // first arrival wins.
  part(0, false, "A");
  // This is the third arrival and it names 2 as the final number, so a reader that just counted
  // parts would complete here without number 1.
  part(2, true, "c");
  inject_marker();
  expect_marker_next();
  // The marker overtook the message, which is still waiting for its missing part.
  EXPECT_EQ(phone_msg_incoming_pending(), 1);
  part(1, false, "b");
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(cvn_str_buffer(m->body), "abc");
}

TEST_F(IncomingTest, HeadersComeFromTheLowestPartAndKeysFromTheFirstArrival) {
  header_list h = request_headers(PHONE_REQ_PING, "Order-ID", keys);
  header_list p1 = h, p0 = h;
  // The two parts differ in type and in the letter case of the ID. They must still meet, so IDs
  // are compared without regard to case; the ID handed out is the one that arrived first, while
  // the type comes from part 0.
  p1[0].second = "unknownrequest";
  p1[1].second = "ORDER-id";
  p1.push_back({PHONE_HDR_SEQUENCE, "1"});
  p1.push_back({PHONE_HDR_FINISHED, "yes"});
  // A leading space and a plus sign are accepted and read as 0; "yes" above likewise counts as
  // finished.
  p0.push_back({PHONE_HDR_SEQUENCE, " +0"});
  inject(p1, "2");
  inject(p0, "1");
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->id, "ORDER-id");
  EXPECT_STREQ(m->request_type, PHONE_REQ_PING);
  EXPECT_STREQ(cvn_str_buffer(m->body), "12");
}

// Parts of two sessions that share an ID stay two messages.
TEST_F(IncomingTest, PartsOfDifferentSessionsAreNeverMerged) {
  // The same certificate with another MAC address opens a second session of its own.
  auto other = handshake(phone_support::test_certs().rsa_phone, "00AABBCCDDEF");
  ASSERT_FALSE(other.id.empty());
  header_list mine = request_headers(PHONE_REQ_PING, "shared", keys);
  header_list theirs = request_headers(PHONE_REQ_PING, "shared", other);
  // Position 3 holds the MAC address, which has to fit the second session or its parts would be
  // dropped.
  theirs[3].second = "00AABBCCDDEF";
  auto numbered = [](header_list h, int seq, bool fin) {
    h.push_back({PHONE_HDR_SEQUENCE, std::to_string(seq)});
    if (fin) h.push_back({PHONE_HDR_FINISHED, "1"});
    return h;
  };
  // If parts were gathered by ID alone, mine-0 and theirs-1 would already make a complete message
  // at the second step. Kept apart, the other session finishes first, with its own two parts.
  inject(numbered(mine, 0, false), "mine-0;");
  inject(numbered(theirs, 1, true), "theirs-1;");
  inject(numbered(theirs, 0, false), "theirs-0;");
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->session_id, other.id.c_str());
  EXPECT_STREQ(cvn_str_buffer(first->body), "theirs-0;theirs-1;");
  // The first session's record has waited untouched and now completes with the final part.
  inject(numbered(mine, 1, true), "mine-1;");
  auto second = read();
  ASSERT_TRUE(second);
  EXPECT_STREQ(second->session_id, keys.id.c_str());
  EXPECT_STREQ(cvn_str_buffer(second->body), "mine-0;mine-1;");
}

// Every row is dropped with its own warning while the reader carries on. The API request is
// written in lower case, so the rule that wants it encrypted must ignore letter case.
TEST_F(IncomingTest, DropRulesTable) {
  struct drop_case {
    const char *name;
    header_list headers;
    std::string body;
    const char *warning;
  };
  const header_list ping = request_headers(PHONE_REQ_PING, "d", keys);
  // Works on a copy and replaces the value of headers already in the list; a name that is not
  // there is not added.
  auto with = [&](header_list h, const char *name, const char *value) {
    for (auto &kv : h) {
      if (kv.first == name) kv.second = value;
    }
    return h;
  };
  std::vector<drop_case> cases = {
      {"no type", with(with(ping, PHONE_HDR_REQUEST_TYPE, ""), PHONE_HDR_RESPONSE_TYPE, ""), "",
       "Message dropped due to lack of response or request type. \n"},
      {"plain api with body", with(ping, PHONE_HDR_REQUEST_TYPE, "corvanerequest"), "<x/>",
       "CorvaneRequest dropped due to lack of encryption. \n"},
      {"mac with separator", with(ping, PHONE_HDR_MAC, "00AA;data=x"), "",
       "Message dropped because of an invalid MAC address. \n"},
  };
  header_list user_list_response = {{PHONE_HDR_RESPONSE_TYPE, "UserlistResponse"},
                                    {PHONE_HDR_SESSION, keys.id},
                                    {PHONE_HDR_CONTACT, msg_path_test::kContact}};
  cases.push_back({"plain user list response", user_list_response, "list",
                   "UserlistResponse dropped due to lack of encryption. \n"});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::log_clear();
    inject(c.headers, c.body);
    // The marker makes the check conclusive: once it is read, the part before it has been handled
    // and was not returned.
    inject_marker();
    expect_marker_next();
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, c.warning), 1u);
  }
  // The same API request without a body passes.
  inject(with(ping, PHONE_HDR_REQUEST_TYPE, PHONE_REQ_CORVANE));
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->request_type, PHONE_REQ_CORVANE);
}

TEST_F(IncomingTest, SessionCheckFailuresAndTheirTimeoutAnswers) {
  struct timeout_case {
    const char *type;
    const char *session;
    const char *contact;
    const char *response;  // nullptr: no answer
    const char *warning;
  } cases[] = {
      {PHONE_REQ_PING, "unknown", msg_path_test::kContact, PHONE_RESP_PING,
       "Message dropped, could not be matched to a valid session. \n"},
      {"fileRequest", "unknown", msg_path_test::kContact, PHONE_RESP_FILE,
       "Message dropped, could not be matched to a valid session. \n"},
      {PHONE_REQ_CONFIG, "unknown", msg_path_test::kContact, nullptr,
       "Message dropped, could not be matched to a valid session. \n"},
      {PHONE_REQ_VERIFY, "", msg_path_test::kContact, nullptr, "Message dropped because of lacking session id\n"},
      {PHONE_REQ_TOKEN, "", msg_path_test::kContact, PHONE_RESP_TOKEN,
       "Message dropped because of lacking session id\n"},
      {PHONE_REQ_HANDSHAKE, "", "<>", PHONE_RESP_HANDSHAKE,
       "Message dropped because of lacking proper credentials to match to session. Contact is required. \n"},
      {PHONE_REQ_PING, "", nullptr, PHONE_RESP_PING,
       "Message dropped because of lacking proper credentials to match to session. Contact is required. \n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    cvtest::msg_records_clear();
    cvtest::log_clear();
    header_list h = {{PHONE_HDR_REQUEST_TYPE, c.type}, {PHONE_HDR_ID, "t-id"}, {PHONE_HDR_SESSION, c.session}};
    if (c.contact) h.push_back({PHONE_HDR_CONTACT, c.contact});
    inject(h);
    inject_marker();
    expect_marker_next();
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, c.warning), 1u);
    auto answers = outgoing();
    if (!c.response) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    const auto &a = answers[0];
    EXPECT_EQ(a.context, msg_path_test::kContext);
    EXPECT_EQ(a.body, "Session Timeout");
    std::vector<std::pair<std::string, std::string>> vars;
    for (const auto &v : a.vars) vars.push_back({v.name, v.value});
    std::vector<std::pair<std::string, std::string>> expected = {{PHONE_HDR_RESPONSE_URI, msg_path_test::kResponseUri},
                                                                 {PHONE_HDR_RESPONSE_TYPE, c.response}};
    expected.push_back({PHONE_HDR_SESSION, c.session});  // echoed as it came, an empty one too
    expected.push_back({PHONE_HDR_ID, "t-id"});
    expected.push_back({PHONE_HDR_ERROR_ID, "-398"});
    EXPECT_EQ(vars, expected);
  }
}

TEST_F(IncomingTest, MacMustMatchTheSessionWithoutRegardToCase) {
  header_list h = request_headers(PHONE_REQ_PING, "mac-1", keys);
  // The session was opened with the upper-case form, and the lower-case one must still match it.
  h[3].second = "00aabbccddee";
  inject(h);
  auto m = read();
  ASSERT_TRUE(m);
  h[1].second = "mac-2";
  // Just the last digit differs, which is enough to drop the message although its session ID is
  // valid.
  h[3].second = "00AABBCCDDEF";
  inject(h);
  inject_marker();
  expect_marker_next();
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Message dropped, could not be matched to a valid session. \n"), 1u);
}

TEST_F(IncomingTest, ResponseFromThePhoneIsHandedOut) {
  // Has a response type and no request type or MAC address. The session ID and contact are enough
  // to admit it.
  header_list h = {{PHONE_HDR_RESPONSE_TYPE, "SomeResponse"},
                   {PHONE_HDR_ID, "r"},
                   {PHONE_HDR_SESSION, keys.id},
                   {PHONE_HDR_CONTACT, msg_path_test::kContact}};
  inject(h);
  auto m = read();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->request_type, "");
  EXPECT_STREQ(m->response_type, "SomeResponse");
}

// The sweep runs before every wait once 5 seconds have passed, so a stream of parts that never
// completes still lets idle records and sessions expire; a record that keeps getting parts stays.
TEST_F(IncomingTest, SweepRunsBetweenPartsOfAStreamThatNeverCompletes) {
  header_list stale = request_headers(PHONE_REQ_PING, "stale", keys);
  stale.push_back({PHONE_HDR_SEQUENCE, "5"});
  stale.push_back({PHONE_HDR_FINISHED, "1"});
  inject(stale);
  header_list empty_id = request_headers(PHONE_REQ_PING, "", keys);
  empty_id.push_back({PHONE_HDR_SEQUENCE, "0"});
  inject(empty_id);
  inject_marker("m0");
  expect_marker_next("m0");
  EXPECT_EQ(phone_msg_incoming_pending(), 2);

  // A stream keeps the session alive but never completes; every round moves the clock 6 s on.
  header_list stream = request_headers(PHONE_REQ_PING, "stream", keys);
  for (int i = 0; i < 8; i++) {
    cvtest::clock_advance(6);
    header_list p = stream;
    p.push_back({PHONE_HDR_SEQUENCE, std::to_string(i + 1)});
    inject(p, "x");
    inject_marker("m" + std::to_string(i + 1));
    expect_marker_next("m" + std::to_string(i + 1));
  }
  // 48 seconds on: the two idle records are gone; the stream's one record holds its eight parts.
  EXPECT_EQ(phone_msg_incoming_pending(), 1);
  EXPECT_GE(phone_msg_incoming_pending_bytes(), 8 * PHONE_PARTIAL_PART_COST);
}

// A partial message lives 40 seconds from its latest part, not from its first: parts at 0, 30
// and 45 s complete it. One whose latest part is more than 40 s old is gone, and a repeat of a
// number it already holds, which adds nothing, does not keep it.
TEST_F(IncomingTest, PartialMessageExpiresFortySecondsAfterItsLatestPart) {
  auto part = [&](const char *id, int seq, bool final) {
    header_list h = request_headers(PHONE_REQ_PING, id, keys);
    h.push_back({PHONE_HDR_SEQUENCE, std::to_string(seq)});
    if (final) h.push_back({PHONE_HDR_FINISHED, "1"});
    inject(h, std::string(id) + std::to_string(seq) + ";");
  };
  auto read_at = [&](const std::string &marker) {  // takes the parts in, after the sweep that is due
    inject_marker(marker);
    expect_marker_next(marker);
  };

  part("slow", 0, false);
  part("idle", 0, false);
  part("repeat", 0, false);
  read_at("at-0");
  cvtest::clock_advance(30);
  part("slow", 1, false);
  part("idle", 1, false);
  part("repeat", 0, false);
  read_at("at-30");
  EXPECT_EQ(phone_msg_incoming_pending(), 3);

  cvtest::clock_advance(11);
  read_at("at-41");
  EXPECT_EQ(phone_msg_incoming_pending(), 2) << "the repeated number kept nothing alive";

  cvtest::clock_advance(4);
  part("slow", 2, true);
  auto m = read();
  ASSERT_TRUE(m) << "parts at 0, 30 and 45 s complete their message";
  EXPECT_STREQ(m->id, "slow");
  EXPECT_STREQ(cvn_str_buffer(m->body), "slow0;slow1;slow2;");

  cvtest::clock_advance(26);
  read_at("at-71");
  EXPECT_EQ(phone_msg_incoming_pending(), 0) << "41 s after its latest part the idle message is gone";
}

TEST_F(IncomingTest, IdleSessionExpiresAtTheSweepAfterTwoMinutes) {
  // One second short of the limit, so the request is accepted and starts the idle time again.
  cvtest::clock_advance(119);
  inject(request_headers(PHONE_REQ_PING, "alive", keys));
  ASSERT_TRUE(read());
  // Now exactly two minutes have passed since the last request. The sweep runs before the wait, so
  // the session is gone by the time "late" is looked at.
  cvtest::clock_advance(120);
  inject(request_headers(PHONE_REQ_PING, "late", keys));
  inject_marker("after");  // names the same, now expired, session
  // Both injected parts are dropped, which accounts for the null result and the two warnings.
  phone_msg_incoming_ptr none = read(300);
  EXPECT_FALSE(none);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Message dropped, could not be matched to a valid session. \n"), 2u);
}

// Traffic either way keeps a session alive: a request from the phone, and a message sent to it,
// each start its idle time again.
TEST_F(IncomingTest, TrafficEitherWayKeepsASessionAlive) {
  cvtest::clock_advance(119);
  inject(request_headers(PHONE_REQ_PING, "from-phone", keys));
  ASSERT_TRUE(read());
  // 219 seconds after the handshake but 100 after the last request: the message gets through just
  // because that request reset the idle time.
  cvtest::clock_advance(100);
  inject(request_headers(PHONE_REQ_PING, "still-there", keys));
  auto first = read(1000);
  ASSERT_TRUE(first) << "a request from the phone refreshes its session";
  EXPECT_STREQ(first->id, "still-there");

  // No read takes place between here and the send, so nothing but the outgoing message can refresh
  // the session.
  cvtest::clock_advance(119);
  phone_msg_outgoing_ptr m(phone_msg_outgoing_alloc());
  ASSERT_TRUE(m);
  cvn_string_field_set(m.get(), response_type, PHONE_RESP_PING);
  cvn_string_field_set(m.get(), response_uri, msg_path_test::kResponseUri);
  ASSERT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), 0);
  // The phone's last request is now 219 seconds old and the sent message 100, so the session is
  // still there on account of the send.
  cvtest::clock_advance(100);
  inject(request_headers(PHONE_REQ_PING, "after-send", keys));
  auto second = read(1000);
  ASSERT_TRUE(second) << "a message to the phone refreshes its session";
  EXPECT_STREQ(second->id, "after-send");
}

}  // namespace
