// The send path: form (plain or encrypted), splitting, the part headers and their order, the
// status texts, the one-shot headers and the counter, decoded with the phone's own toolkit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "msg_fixture.h"
#include "phone_protocol.h"

namespace {

using msg_path_test::MsgPath;

// With status left as allocated, the reply takes the encrypted form; tests that want plain text
// set a non-zero status themselves. A null event leaves event_name unset, and no prefix is then
// added to the parts.
phone_msg_outgoing_ptr make_reply(const std::string &body, const char *event = nullptr) {
  phone_msg_outgoing_ptr m(phone_msg_outgoing_alloc());
  cvn_string_field_set(m.get(), response_type, PHONE_RESP_PING);
  cvn_string_field_set(m.get(), id, "r-1");
  cvn_string_field_set(m.get(), response_uri, msg_path_test::kResponseUri);
  if (event) cvn_string_field_set(m.get(), event_name, event);
  phone_msg_body_append(m.get(), body.data(), static_cast<int>(body.size()));
  return m;
}

class OutgoingTest : public MsgPath {
 protected:
  void SetUp() override {
    MsgPath::SetUp();
    // The handshake clears the records when it succeeds, so each test starts with an empty
    // outgoing() and a live session. The check on the id stops the test when handshake() returned
    // empty keys.
    keys = handshake();
    ASSERT_FALSE(keys.id.empty());
  }
  msg_path_test::session_keys keys;
};

// How many body bytes each part carries, plain and encrypted, with and without the prefix.
TEST_F(OutgoingTest, SplitsBodiesAtTheLimitsWithThePrefixCounted) {
  // A part holds up to 1300 bytes of plain text or 900 bytes of plaintext to encrypt, and the
  // event prefix counts toward both. The prefix takes 9 bytes, so an encrypted body of 892 gives 9
  // + 891 = 900 in the first part and 9 + 1 = 10 in the second. For plain replies the status text
  // counts as well, hence the subtraction of 29.
  struct split_case {
    int status;  // non-zero: plain
    const char *event;
    size_t body_len;
    std::vector<size_t> part_text_lens;  // plaintext per part, prefix included
  } cases[] = {
      {-1, nullptr, 1300 - 29, {1300}},  // "An Unknown Error has occurred" is 29 bytes
      {-1, nullptr, 1301 - 29, {1300, 1}},
      {-1, "moravi.test", 1291 - 29, {1300}},
      {-1, "moravi.test", 1292 - 29, {1300, 10}},
      {0, nullptr, 900, {900}},
      {0, nullptr, 901, {900, 1}},
      {0, "moravi.test", 891, {900}},
      {0, "moravi.test", 892, {900, 10}},
      {0, nullptr, 2700, {900, 900, 900}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " body " << c.body_len);
    cvtest::msg_records_clear();
    std::string body(c.body_len, 'a');
    auto m = make_reply(body, c.event);
    m->status = c.status;
    ASSERT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), 0);
    auto parts = outgoing();
    ASSERT_EQ(parts.size(), c.part_text_lens.size());
    // Both totals run across the parts, because the cipher stream carries leftover bytes from one
    // part to the next.
    size_t plain_so_far = 0;
    size_t cipher_so_far = 0;
    for (size_t i = 0; i < parts.size(); i++) {
      const bool last = i + 1 == parts.size();
      EXPECT_EQ(parts[i].var(PHONE_HDR_SEQUENCE), std::to_string(i));
      EXPECT_EQ(parts[i].has_var(PHONE_HDR_FINISHED), last);
      const std::string &text = parts[i].body;
      plain_so_far += c.part_text_lens[i];
      if (c.status == 0) {
        // Each part's base64 text decodes on its own to the whole blocks the stream produced
        // while that part's plaintext was fed (the last one also to the padding).
        auto bytes = phone_support::base64_decode(text);
        ASSERT_TRUE(bytes.has_value());
        cipher_so_far += bytes->size();
        // For parts of 900 and 1 bytes, the first yields 896 cipher bytes and holds back 4. The
        // second brings the total to (901 / 16 + 1) * 16 = 912, padding included.
        EXPECT_EQ(cipher_so_far, last ? (plain_so_far / 16 + 1) * 16 : plain_so_far / 16 * 16);
      } else {
        EXPECT_EQ(text.size(), c.part_text_lens[i]);
        if (c.event) {
          EXPECT_EQ(text.rfind(PHONE_EVENT_PREFIX, 0), 0u);
        }
      }
    }
    auto msgs = replies(keys.password);
    ASSERT_EQ(msgs.size(), 1u);
    std::string expected;
    // The expected text repeats the prefix for each part, as the sender does, so off advances only
    // by the body bytes taken. With a body of 892 and an event, take is 891 and then 1.
    for (size_t i = 0, off = 0; i < c.part_text_lens.size(); i++) {
      size_t prefix = c.event ? strlen(PHONE_EVENT_PREFIX) : 0;
      size_t take = c.part_text_lens[i] - prefix;
      if (c.event) expected += PHONE_EVENT_PREFIX;
      std::string full = body + (c.status ? phone_status_text_of(c.status) : "");
      expected += full.substr(off, take);
      off += take;
    }
    EXPECT_EQ(msgs[0].body, expected);
  }
}

// A body of 901 bytes is the smallest that needs a second part, so the first can be checked
// without the finished header. Comparing the whole name list pins the order and also rules out
// extra headers.
TEST_F(OutgoingTest, EncryptedReplyCarriesTheHeadersInOrderAndDecodesPartByPart) {
  auto m = make_reply(std::string(901, 'x'));
  cvn_string_field_set(m.get(), http_status, "200");
  ASSERT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), 0);
  auto parts = outgoing();
  ASSERT_EQ(parts.size(), 2u);
  std::vector<std::string> names;
  for (const auto &v : parts[0].vars) names.push_back(v.name);
  std::vector<std::string> expected = {
      PHONE_HDR_RESPONSE_TYPE, PHONE_HDR_RESPONSE_URI, PHONE_HDR_SESSION, PHONE_HDR_HTTP_STATUS,
      PHONE_HDR_SALT,          PHONE_HDR_SEQUENCE,     PHONE_HDR_ID};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(parts[0].context, msg_path_test::kContext);
  EXPECT_EQ(parts[0].var(PHONE_HDR_SESSION), keys.id);
  const std::string salt = parts[0].var(PHONE_HDR_SALT);
  // Sixteen uppercase hex digits carry an eight-byte salt. The second part must repeat it, since
  // one cipher stream runs through the whole message.
  ASSERT_EQ(salt.size(), 16u);
  for (char ch : salt) EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << salt;
  EXPECT_EQ(parts[1].var(PHONE_HDR_SALT), salt);
  EXPECT_EQ(parts[1].var(PHONE_HDR_FINISHED), "1");
  auto msgs = replies(keys.password);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, std::string(901, 'x'));
}

// The status text is appended after whatever body was given, and a code without a text of its own,
// such as -7, falls back to a general one. The token and password are set on each message to show
// that a status reply leaves them out, even with a valid session.
TEST_F(OutgoingTest, StatusRepliesGoPlainWithTheirTextAndNeverATokenTable) {
  struct status_case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {-192, "", "User Config token presented is invalid"},
      {-195, "prefix:", "prefix:Specfied user not found"},
      {-7, "", "Unknown error"},
  };
  for (const auto &c : cases) {
    cvtest::msg_records_clear();
    auto m = make_reply(c.body);
    m->status = c.status;
    cvn_string_field_set(m.get(), config_token, "secret-token");
    cvn_string_field_set(m.get(), password_to_encrypt, "secret-pass");
    ASSERT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), 0);
    auto parts = outgoing();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body, c.expected);
    EXPECT_EQ(parts[0].var(PHONE_HDR_ERROR_ID), std::to_string(c.status));
    EXPECT_FALSE(parts[0].has_var(PHONE_HDR_SALT));
    EXPECT_FALSE(parts[0].has_var(PHONE_HDR_CONFIG_TOKEN));
    EXPECT_FALSE(parts[0].has_var(PHONE_HDR_PASSWORD));
  }
}

TEST_F(OutgoingTest, OneShotHeadersAreEncryptedOnTheirOwnUnderTheMessageSalt) {
  auto m = make_reply("");
  cvn_string_field_set(m.get(), password, "given");
  cvn_string_field_set(m.get(), password_to_encrypt, "pin-1234");
  cvn_string_field_set(m.get(), config_token, "token-abc");
  ASSERT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), 0);
  auto msgs = replies(keys.password);
  ASSERT_EQ(msgs.size(), 1u);
  // An empty body is replaced by a fixed text before encryption, so the phone still receives
  // something to decrypt.
  EXPECT_EQ(msgs[0].body, "empty body");
  // Each one-shot header is decrypted from the session password and this salt alone, so it doesn't
  // depend on the body's stream or on the other header.
  auto salt = phone_support::parse_salt(msgs[0].header(PHONE_HDR_SALT));
  ASSERT_TRUE(salt);
  // The encrypted password replaces the one given as it is.
  EXPECT_EQ(phone_support::decrypt_one_shot(keys.password, *salt, msgs[0].header(PHONE_HDR_PASSWORD)), "pin-1234");
  EXPECT_EQ(phone_support::decrypt_one_shot(keys.password, *salt, msgs[0].header(PHONE_HDR_CONFIG_TOKEN)), "token-abc");
}

// In padded 16-byte blocks, 959 bytes fill 60 blocks while 960 need a 61st, so a single extra byte
// costs a whole block and passes the limit. The failed send must leave nothing in the queue, not
// even a part without the token.
TEST_F(OutgoingTest, OneShotValueTooLongForItsHeaderFailsTheSend) {
  struct len_case {
    size_t len;
    int result;
  } cases[] = {{959, 0}, {960, -1}};
  for (const auto &c : cases) {
    cvtest::msg_records_clear();
    auto m = make_reply("body");
    cvn_string_field_set(m.get(), config_token, std::string(c.len, 't').c_str());
    EXPECT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), c.result) << c.len;
    EXPECT_EQ(outgoing().size(), c.result == 0 ? 1u : 0u);
  }
}

TEST_F(OutgoingTest, HandshakeAnswerAndNoticeForms) {
  // This answer goes out plain although its status is untouched, because the phone learns the
  // session password only from the answer itself. The password header is passed on exactly as
  // given.
  auto hs = make_reply("cert");
  cvn_string_field_set(hs.get(), response_type, "handshakeresponse");
  cvn_string_field_set(hs.get(), password, "wrapped");
  ASSERT_EQ(phone_msg_outgoing_send(hs.get(), keys.id.c_str()), 0);

  // A notice has neither a response type nor an id, and both headers are then missing instead of
  // being sent empty. Its empty body still gets the replacement text, placed after the event
  // prefix.
  phone_msg_outgoing_ptr notice(phone_msg_outgoing_alloc());
  cvn_string_field_set(notice.get(), event_name, "moravi.config.update");
  cvn_string_field_set(notice.get(), response_uri, msg_path_test::kResponseUri);
  ASSERT_EQ(phone_msg_outgoing_send(notice.get(), keys.id.c_str()), 0);

  auto parts = outgoing();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].body, "cert");
  EXPECT_EQ(parts[0].var(PHONE_HDR_PASSWORD), "wrapped");
  EXPECT_FALSE(parts[0].has_var(PHONE_HDR_SALT));
  EXPECT_FALSE(parts[1].has_var(PHONE_HDR_ID));
  EXPECT_FALSE(parts[1].has_var(PHONE_HDR_RESPONSE_TYPE));
  auto msgs = replies(keys.password);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].body, "Command: empty body");
}

TEST_F(OutgoingTest, CounterNumbersModuleRequestsAndWraps) {
  phone_msg_outgoing_counter_reset();  // as at load: the first send takes 2
  // Clearing the response type and id and naming a request type turns the reply into a request of
  // the module's own, which takes its id from the counter.
  auto request = make_reply("");
  cvn_string_field_set(request.get(), response_type, "");
  cvn_string_field_set(request.get(), id, "");
  cvn_string_field_set(request.get(), request_type, "moravi.request");
  ASSERT_EQ(phone_msg_outgoing_send(request.get(), keys.id.c_str()), 0);
  EXPECT_EQ(outgoing().back().var(PHONE_HDR_ID), "2");
  EXPECT_EQ(outgoing().back().var(PHONE_HDR_REQUEST_TYPE), "moravi.request");
  // The counter is raised before use, so 99999 gives 100000, the highest number, and the next send
  // starts again at 1. The same message object is sent twice and gets a new id each time.
  phone_msg_outgoing_counter_set(99999);
  cvtest::msg_records_clear();
  ASSERT_EQ(phone_msg_outgoing_send(request.get(), keys.id.c_str()), 0);
  ASSERT_EQ(phone_msg_outgoing_send(request.get(), keys.id.c_str()), 0);
  auto parts = outgoing();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].var(PHONE_HDR_ID), "100000");
  EXPECT_EQ(parts[1].var(PHONE_HDR_ID), "1");
}

TEST_F(OutgoingTest, UnknownSessionQueuesNothingAndWarnsTwice) {
  auto m = make_reply("x");
  EXPECT_EQ(phone_msg_outgoing_send(m.get(), "no-such-session"), -1);
  EXPECT_TRUE(outgoing().empty());
  // Both texts are matched in full, including the space before the line break in the first, and
  // each must be logged exactly once.
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Could not find session for outgoing msg! \n"), 1u);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "error sending phone msg, session id no-such-session\n"), 1u);
}

TEST_F(OutgoingTest, LargeReplyReachesTheWireAndReassemblesWithThePhoneDecoder) {
  std::string body;
  // Numbered lines make each slice of the body different, so a lost or swapped part would show in
  // the final comparison. The loop stops at 5002 bytes.
  for (int i = 0; body.size() < 5000; i++) body += "line " + std::to_string(i) + ";";
  auto m = make_reply(body);
  ASSERT_EQ(phone_msg_outgoing_send(m.get(), keys.id.c_str()), 0);
  // The division rounds up: (5002 + 899) / 900 gives 6 parts.
  const size_t expected_parts = (body.size() + 899) / 900;
  // The other tests look at messages as queued, but this one reads what was handed to the
  // technology, which happens later on another thread.
  ASSERT_TRUE(cvtest::wait_msg_idle(5000));
  phone_support::message_assembler assembler;
  std::optional<phone_support::phone_message> done;
  size_t sip_parts = 0;
  for (const auto &r : cvtest::sent_msgs()) {
    if (r.tech != "sip") continue;
    sip_parts++;
    EXPECT_EQ(r.to, msg_path_test::kResponseUri);
    // The response URI serves as the destination on the way out and is no longer among the headers
    // by then.
    EXPECT_FALSE(r.has_var(PHONE_HDR_RESPONSE_URI));
    if (auto msg = assembler.add(as_sip(r))) done = std::move(msg);
  }
  EXPECT_EQ(sip_parts, expected_parts);
  ASSERT_TRUE(done);
  ASSERT_TRUE(phone_support::decrypt_message(*done, keys.password));
  EXPECT_EQ(done->body, body);
}

// Sends from several threads to one session at once: every message still decodes, because the
// session's lock serialises the cipher stream of each send.
class SendPathConcurrency : public OutgoingTest {};

TEST_F(SendPathConcurrency, EveryStreamStaysWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Lengths run from 1000 to 1703 bytes, so each message takes two encrypted parts and sends
        // from different threads have a chance to interleave. Each thread uses its own letter,
        // which would expose a body mixed from two streams.
        std::string body(1000 + 37 * i, static_cast<char>('a' + t));
        auto m = make_reply(body);
        // Unique ids keep the messages apart in the shared queue and also record which thread and
        // round produced each one.
        cvn_string_field_set(m.get(), id, ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        if (phone_msg_outgoing_send(m.get(), keys.id.c_str()) != 0) failures++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto msgs = replies(keys.password);
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto &msg : msgs) {
    ASSERT_TRUE(msg.body_ok) << msg.id;
    // The id reads like "t2-17": the thread digit is at index 1 and the round starts at index 3.
    // This holds only while kThreads is at most 10.
    int t = msg.id[1] - '0';
    int i = std::stoi(msg.id.substr(3));
    EXPECT_EQ(msg.body, std::string(1000 + 37 * i, static_cast<char>('a' + t)));
  }
}

}  // namespace
