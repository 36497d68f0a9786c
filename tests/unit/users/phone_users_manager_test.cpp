// The manager actions on phones, run against a recorder of the three manager calls they make: each
// run answers exactly once, with the exact text, and returns what its answer says.
#include <map>
#include <string>
#include <vector>

#include "corvane_testing_manager.h"
#include "phone_users_manager.h"
#include "users_fixture.h"

namespace {

// An incoming action as the recorder sees it: its headers.
struct fake_action {
  std::map<std::string, std::string> headers;
};

// One recorded answer. The two pointers are kept for comparing identity and are not followed.
struct answer {
  bool ack;
  std::string text;
  const void *session;
  const void *action;
};

// Shared by the whole file, because the manager calls are plain function pointers with no place
// for a context. SetUp and each run() empty it.
std::vector<answer> answers;

// Undoes the cast made in run(), where the message is really a fake_action.
const fake_action *action_of(const cvn_manmsg *m) { return reinterpret_cast<const fake_action *>(m); }

// A missing header reads as an empty string and not as null. The returned pointer belongs to the
// map, so it is valid as long as the action is.
const char *fake_get_header(const cvn_manmsg *m, const char *name) {
  auto it = action_of(m)->headers.find(name);
  return it == action_of(m)->headers.end() ? "" : it->second.c_str();
}
void fake_ack(cvn_mansession *s, const cvn_manmsg *m, const char *text) { answers.push_back({true, text, s, m}); }
void fake_error(cvn_mansession *s, const cvn_manmsg *m, const char *text) { answers.push_back({false, text, s, m}); }

// Filled by position. The last two functions have the same signature, so swapping them would
// compile and turn acknowledgements into errors.
const phone_manager_api fake_api = {fake_get_header, fake_ack, fake_error};

// Unlike the CLI's answer, this one does not name the phone.
constexpr const char *kNotLocated =
    "Phone has not contacted the server.  The server is unaware of the location of this device and can not "
    "reconfigure it at this time.\n";

class ManagerActions : public UsersFixture {
 protected:
  void SetUp() override {
    UsersFixture::SetUp();
    phone_manager_api_set(&fake_api);
    answers.clear();
  }
  void TearDown() override {
    // Takes the recorder out again, so that it does not stay in place for tests that follow.
    phone_manager_api_set(nullptr);
    UsersFixture::TearDown();
  }
  // Runs `handler` on an action with `headers`; its one answer (a failure when not exactly one).
  answer run(int (*handler)(cvn_mansession *, const cvn_manmsg *), std::map<std::string, std::string> headers,
             int expected_result) {
    fake_action action{std::move(headers)};
    // Only the address matters: it is a unique value that the handler has to pass on unchanged.
    int session_mark = 0;
    auto *s = reinterpret_cast<cvn_mansession *>(&session_mark);
    auto *m = reinterpret_cast<const cvn_manmsg *>(&action);
    answers.clear();
    EXPECT_EQ(handler(s, m), expected_result);
    EXPECT_EQ(answers.size(), 1u);
    // Avoids reading an element that is not there. The caller then gets an empty answer with ack
    // false.
    if (answers.size() != 1) return {};
    EXPECT_EQ(answers[0].session, s);
    EXPECT_EQ(answers[0].action, m);
    return answers[0];
  }
};

TEST_F(ManagerActions, ReconfigureOnePhone) {
  // The section is spelled Alice and the request below says alice, so the lookup ignores letter
  // case.
  load("[general]\n[Alice]\ntype=phone\nline=6001\n[bob]\ntype=phone\n[6001]\ntype=line\n");
  {
    // A location whose session no longer exists: the send fails like a missing location.
    auto u = user("bob");
    phone_object_lock lock(u.get());
    cvn_string_field_set(u.get(), last_uri, "sip:127.0.0.1:5999");
    cvn_string_field_set(u.get(), last_session_id, "0123456789abcdef");
  }
  struct {
    std::map<std::string, std::string> headers;
    std::string error;
  } cases[] = {
      {{}, "PhoneName argument is empty."},
      {{{"PhoneName", ""}}, "PhoneName argument is empty."},
      {{{"PhoneName", "carol"}}, "Could not find user to reconfigure."},
      {{{"PhoneName", "alice"}}, kNotLocated},
      {{{"PhoneName", "bob"}}, kNotLocated},
  };
  for (const auto &c : cases) {
    // Each failure returns -1, whether the name is missing, unknown or belongs to a phone without
    // a usable location.
    answer a = run(manager_reconfigure_phone, c.headers, -1);
    EXPECT_FALSE(a.ack) << c.error;
    EXPECT_EQ(a.text, c.error);
  }
}

TEST_F(ManagerActions, ReconfigureAllAcknowledgesWhateverEachPhoneGave) {
  // One run has no phones, the other has two that never gave a location. Both must return 0 with
  // the same acknowledgement.
  for (const char *conf : {"[general]\n", "[general]\n[alice]\ntype=phone\n[bob]\ntype=phone\n"}) {
    load(conf);
    answer a = run(manager_reconfigure_all, {}, 0);
    EXPECT_TRUE(a.ack) << conf;
    EXPECT_EQ(a.text, "Reconfigure message successfully sent to all known device locations.") << conf;
  }
}

TEST_F(ManagerActions, RegisteredWithTheModuleClassWhileThePhonesExist) {
  using actions = std::vector<std::pair<std::string, int>>;
  auto ours = [] {
    actions out;
    // Keeps the actions whose names start with MoraviPhone, since the host may have others.
    for (const auto &a : cvtest::manager_actions())
      if (a.first.rfind("MoraviPhone", 0) == 0) out.push_back(a);
    return out;
  };
  load("[general]\n");
  EXPECT_EQ(ours(), (actions{{"MoraviPhoneReconfigure", 0x40000000}, {"MoraviPhoneReconfigureAll", 0x40000000}}));
  phone_users_shutdown();
  // Keeps TearDown from shutting the subsystem down again.
  loaded = false;
  EXPECT_EQ(ours(), actions{});
}

}  // namespace
