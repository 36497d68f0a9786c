// Configuration tokens: the hash, the token text, finding a phone by its token, the locations
// tokens record, and the reconfiguration notice sent when a phone moves.
#include <climits>
#include <string>

#include "corvane/db.h"
#include "corvane/logger.h"
#include "phone_ref.h"
#include "phone_session_store.h"
#include "phone_tokens.h"
#include "phone_user_texts.h"
#include "provisioning_fixture.h"
#include "scoped_lock.h"

namespace provisioning_test {
namespace {

const char *const PHONES =
    "[general]\n"
    "[alice]\ntype=phone\nline=6001\npin=1234\nmac=02:aa:bb:cc:dd:ee\n"
    "[front-desk]\ntype=phone\nline=6002\n"
    "[bob]\ntype=phone\n"
    "[6002]\ntype=line\nexten=7002\n";

constexpr const char *kMacA = "02AABBCCDDEE";
constexpr const char *kMacB = "02BBBBBBBBBB";
constexpr const char *kUriA = "sip:02AABBCCDDEE@127.0.0.1:5062";
constexpr const char *kUriB = "sip:02BBBBBBBBBB@127.0.0.1:5064";
// |H("1234")| and |H("none")|, the word that stands for an empty PIN.
const std::string kAliceToken = "alice-02AABBCCDDEE-2085881665-2087865487";

TEST(PhoneTokenHash, Table) {
  struct {
    const char *text;
    int32_t hash;
    int32_t field;
  } cases[] = {
      {"", 5381, 5381},          {"1234", 2085881665, 2085881665},
      {"\xff", -177574, 177574},                                     // bytes above 0x7F enter sign-extended
      {"A", 177636, 177636},                                         // letter case is kept
      {"a", 177604, 177604},     {"ure2vlo", INT32_MIN, INT32_MIN},  // no absolute value: written with its sign
  };
  for (const auto &c : cases) {
    EXPECT_EQ(phone_token_hash(c.text), c.hash) << c.text;
    EXPECT_EQ(phone_token_pin_field(c.text[0] ? c.text : PHONE_TOKEN_EMPTY_PIN), c.text[0] ? c.field : 2087865487)
        << c.text;
  }
  EXPECT_EQ(phone_token_pin_field(nullptr), phone_token_pin_field(""));
  EXPECT_EQ(phone_token_pin_field(""), phone_token_pin_field(PHONE_TOKEN_EMPTY_PIN));
}

class Tokens : public Provisioning {
 protected:
  void SetUp() override {
    Provisioning::SetUp();
    load_phones(PHONES);
  }
  std::string build(const char *name, const char *mac, const std::string &session, const char *uri,
                    const char *globalpin = "") {
    auto u = user(name);
    EXPECT_TRUE(u) << name;
    char out[PHONE_TOKEN_SIZE] = {};
    if (u) phone_user_config_token_build(u.get(), mac, session.c_str(), uri, globalpin, out, sizeof out);
    return out;
  }
  static std::string owner(const std::string &token, const char *mac, const std::string &session = "s",
                           const char *uri = kUriA, const char *globalpin = "") {
    phone_ref<phone_user> u(phone_user_find_by_token(token.c_str(), mac, session.c_str(), uri, globalpin));
    return u ? u->name : "";
  }
  static std::string location(const char *name) {
    return field(name, &phone_user::last_mac) + "|" + field(name, &phone_user::last_uri) + "|" +
           field(name, &phone_user::last_session_id);
  }
};

TEST_F(Tokens, BuildWritesTheTextAndCutsIt) {
  const std::string s1 = make_session();
  EXPECT_EQ(build("alice", kMacA, s1, kUriA), kAliceToken);
  EXPECT_EQ(build("alice", kMacA, s1, kUriA, "9999"),
            "alice-02AABBCCDDEE-2085881665-" + std::to_string(phone_token_pin_field("9999")));
  auto u = user("alice");
  char small[10];
  phone_user_config_token_build(u.get(), kMacA, s1.c_str(), kUriA, "", small, sizeof small);
  EXPECT_STREQ(small, "alice-02A");
  EXPECT_EQ(location("alice"), std::string(kMacA) + "|" + kUriA + "|" + s1);
  EXPECT_TRUE(session_flags(s1) & SESSION_FLAG_AUTHENTICATED);
  // The first location: the take-over line names an empty old location, and nothing is sent.
  EXPECT_EQ(cvtest::log_count(CVN_LOG_NOTICE, std::string("Phone at '' reconfigureed. Another phone located at '") +
                                                  kUriA + "' took over the config. \n"),
            1u);
  EXPECT_TRUE(sent_to_phones().empty());
}

TEST_F(Tokens, FindByTokenTable) {
  const std::string s1 = make_session();
  ASSERT_EQ(build("alice", kMacA, s1, kUriA), kAliceToken);
  const std::string desk_session = make_session();
  const std::string desk = build("front-desk", "02CCCCCCCCCC", desk_session, "sip:desk@127.0.0.1:5070");
  ASSERT_EQ(desk.rfind("front-desk-02CCCCCCCCCC-", 0), 0u);
  struct {
    std::string token;
    const char *mac;
    const char *globalpin;
    const char *owner;
  } cases[] = {
      {kAliceToken, kMacA, "", "alice"},
      {kAliceToken, "02aabbccddee", "", "alice"},  // the device's MAC in another case
      {kAliceToken, "", "", "alice"},              // no MAC address to hold against it
      {kAliceToken, kMacA, "", "alice"},           // neither changed the stored MAC address
      {kAliceToken, kMacB, "", ""},                // another device presents it
      {kAliceToken, kMacA, "9999", ""},            // the global PIN changed
      {"alice-02AABBCCDDEE-1-2087865487", kMacA, "", ""},
      {"ALICE-02AABBCCDDEE-2085881665-2087865487", kMacA, "", ""},  // rebuilt with the phone's spelling
      {"alice", kMacA, "", ""},
      {"-alice-02AABBCCDDEE-2085881665-2087865487", kMacA, "", ""},
      {"", kMacA, "", ""},
      {kAliceToken + "x", kMacA, "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(owner(c.token, c.mac, s1, kUriA, c.globalpin), c.owner) << c.token << " / " << c.mac;
  }
  // A refused token leaves the location as it was; an accepted one keeps the device's MAC.
  EXPECT_EQ(location("alice"), std::string(kMacA) + "|" + kUriA + "|" + s1);
  EXPECT_EQ(cvtest::log_find_containing(CVN_LOG_NOTICE, "took over the config").size(), 2u);  // the first tokens
  EXPECT_TRUE(sent_to_phones().empty());
  // A phone whose name holds "-".
  EXPECT_EQ(owner(desk, "02CCCCCCCCCC", desk_session, "sip:desk@127.0.0.1:5070"), "front-desk");
}

TEST_F(Tokens, AnotherDeviceTakesThePhoneOver) {
  const std::string s1 = make_session(0x01, kMacA);
  const std::string s2 = make_session(0x01, kMacB);
  const std::string old_token = build("alice", kMacA, s1, kUriA);
  cvtest::msg_records_clear();

  const std::string new_token = build("alice", kMacB, s2, kUriB);

  auto sent = sent_to_phones();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_name(), "moravi.config.update");
  EXPECT_EQ(sent[0].session(), s1);
  EXPECT_TRUE(sent[0].body_ok);
  EXPECT_EQ(sent[0].body, "Command: <config></config>");
  EXPECT_EQ(sent[0].header(phone_support::hdr::response_uri), kUriA);

  EXPECT_TRUE(session_flags(s1) & SESSION_FLAG_INACTIVE);
  EXPECT_TRUE(session_flags(s2) & SESSION_FLAG_AUTHENTICATED);
  EXPECT_EQ(location("alice"), std::string(kMacB) + "|" + kUriB + "|" + s2);
  EXPECT_EQ(cvtest::db_entries(PHONE_USERS_DB_FAMILY)[std::string("/") + PHONE_USERS_DB_FAMILY + "/alice"],
            std::string("last_mac=") + kMacB + ";last_uri=" + kUriB + ";last_session_id=" + s2);
  EXPECT_EQ(owner(old_token, kMacA, s1), "");
  EXPECT_EQ(owner(new_token, kMacB, s2, kUriB), "alice");
}

TEST_F(Tokens, SameDeviceInANewSessionIsNotReconfigured) {
  const std::string s1 = make_session();
  const std::string token = build("alice", kMacA, s1, kUriA);
  cvtest::msg_records_clear();
  cvtest::log_clear();
  const std::string s2 = make_session();
  EXPECT_EQ(owner(token, kMacA, s2, kUriA), "alice");
  EXPECT_TRUE(sent_to_phones().empty());
  EXPECT_TRUE(cvtest::log_find_containing(CVN_LOG_NOTICE, "took over").empty());
  EXPECT_TRUE(session_flags(s1) & SESSION_FLAG_INACTIVE);
  EXPECT_EQ(session_flags(s2) & (SESSION_FLAG_AUTHENTICATED | SESSION_FLAG_INACTIVE), SESSION_FLAG_AUTHENTICATED);
  EXPECT_EQ(location("alice"), std::string(kMacA) + "|" + kUriA + "|" + s2);
}

TEST_F(Tokens, ARequestThatChangesNothingWritesNothing) {
  ASSERT_EQ(phone_session_store_init("0123456789abcdefghijABCDEFGHIJ!@#$%^&*()"), 0);
  const std::string s1 = make_session();
  const std::string token = build("alice", kMacA, s1, kUriA);
  const auto stored = cvtest::db_entries();
  ASSERT_EQ(stored.count(std::string("/") + PHONE_SESSION_DB_FAMILY + "/" + s1), 1u);
  ASSERT_EQ(stored.count(std::string("/") + PHONE_USERS_DB_FAMILY + "/alice"), 1u);

  // The phone asks again from where it is, in its session: neither record is written.
  const long rows = cvtest::db_rows_written();
  for (int i = 0; i < 3; i++) EXPECT_EQ(owner(token, kMacA, s1, kUriA), "alice");
  EXPECT_EQ(build("alice", kMacA, s1, kUriA), token);
  EXPECT_EQ(cvtest::db_rows_written(), rows);
  EXPECT_EQ(cvtest::db_entries(), stored);

  // A location record lost outside the module is written again by the next request.
  cvn_db_del(PHONE_USERS_DB_FAMILY, "alice");
  EXPECT_EQ(owner(token, kMacA, s1, kUriA), "alice");
  EXPECT_EQ(cvtest::db_entries(), stored);

  // A new session writes its own record and the location that names it.
  const std::string s2 = make_session();
  EXPECT_EQ(owner(token, kMacA, s2, kUriA), "alice");
  const auto moved = cvtest::db_entries();
  EXPECT_EQ(moved.count(std::string("/") + PHONE_SESSION_DB_FAMILY + "/" + s1), 0u);
  EXPECT_EQ(moved.count(std::string("/") + PHONE_SESSION_DB_FAMILY + "/" + s2), 1u);
  EXPECT_EQ(moved.at(std::string("/") + PHONE_USERS_DB_FAMILY + "/alice"),
            std::string("last_mac=") + kMacA + ";last_uri=" + kUriA + ";last_session_id=" + s2);
  phone_session_store_release();
}

TEST_F(Tokens, APhoneReplacedAtItsAddressLosesItsLocation) {
  const std::string s0 = make_session();
  build("bob", kMacB, s0, kUriA);
  cvn_db_put(PHONE_USERS_DB_FAMILY, "bob", "last_mac=;last_uri=;last_session_id=");
  const std::string s1 = make_session();
  build("alice", kMacA, s1, kUriA);
  EXPECT_EQ(location("bob"), "||");
  EXPECT_TRUE(session_flags(s0) & SESSION_FLAG_INACTIVE);
  EXPECT_EQ(cvtest::db_entries(PHONE_USERS_DB_FAMILY).count(std::string("/") + PHONE_USERS_DB_FAMILY + "/bob"), 0u);
  EXPECT_EQ(location("alice"), std::string(kMacA) + "|" + kUriA + "|" + s1);
}

TEST_F(Tokens, ReconfigureNeedsAKnownLocationAndASuccessfulSend) {
  auto bob = user("bob");
  EXPECT_EQ(phone_user_reconfigure(bob.get()), -1);  // never located
  {
    phone_object_lock lock(bob.get());
    cvn_string_field_set(bob.get(), last_uri, kUriB);
  }
  EXPECT_EQ(phone_user_reconfigure(bob.get()), -1);  // a URI but no session
  {
    phone_object_lock lock(bob.get());
    cvn_string_field_set(bob.get(), last_session_id, "gone");
  }
  EXPECT_EQ(phone_user_reconfigure(bob.get()), -1);  // the session no longer exists: not sent
  EXPECT_TRUE(sent_to_phones().empty());

  const std::string s = make_session();
  {
    phone_object_lock lock(bob.get());
    cvn_string_field_set(bob.get(), last_session_id, s.c_str());
  }
  EXPECT_EQ(phone_user_reconfigure(bob.get()), 0);
  auto sent = sent_to_phones();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_name(), "moravi.config.update");
  EXPECT_EQ(sent[0].body, "Command: <config></config>");
}

TEST_F(Tokens, UsernameForTokenTable) {
  struct {
    const char *username;
    const char *mac;
    int result;
    const char *name;
  } cases[] = {
      {"6001", nullptr, 0, "alice"},     // primary line's name
      {"7002", "", 0, "front-desk"},     // primary line's extension
      {"6002", kMacA, 0, "front-desk"},  // a user name wins over the MAC address
      {"", "02AABBCCDDEE", 0, "alice"},  // stored without colons, compared ignoring case
      {nullptr, "02aabbccddee", 0, "alice"},
      {"BOB", nullptr, 0, "bob"},          // no line answers: the phone of that name
      {"nobody", kMacA, -1, "untouched"},  // the MAC address is not consulted then
      {"", "", -1, "untouched"},
      {nullptr, nullptr, -1, "untouched"},
  };
  for (const auto &c : cases) {
    char out[PHONE_NAME_SIZE] = "untouched";
    EXPECT_EQ(phone_username_for_token(c.username, c.mac, out, sizeof out), c.result) << c.username;
    EXPECT_STREQ(out, c.name) << (c.username ? c.username : "(null)");
  }
  char tiny[3];
  ASSERT_EQ(phone_username_for_token("6001", nullptr, tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "al");
}

}  // namespace
}  // namespace provisioning_test
