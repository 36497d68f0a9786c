// The phone API front end: where the credentials and the request are found, every failure's
// error document and log line, and the answer's frame.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_api.h"
#include "phone_auth_guard.h"
#include "phone_methods.h"
#include "phone_user.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

using namespace api_test;

constexpr const char *kAuth = "X-Moravi-AppServer-Digest-Auth=alice:1234\r\n";

// Fails without touching the output, which the front end has to turn into error 10002 under the
// method's own name.
int writes_nothing(phone_user *, void *, cvn_str **, const char *) { return -1; }
// Echoes the method name and the authenticated phone.
int echo(phone_user *user, void *, cvn_str **out, const char *method) {
  // Writes the method name as the handler receives it, so a test can see whether the request's
  // spelling was kept.
  return cvn_str_set(out, 0, "<ok method=\"%s\" user=\"%s\"/>", method, user->name);
}

class FrontEnd : public ApiFixture {
 protected:
  // The fixture's SetUp has to come first, because it creates the XML and JSON method tables that
  // these handlers are added to. Both handlers go into both tables, so the same names work in
  // either format.
  void SetUp() override {
    ApiFixture::SetUp();
    phone_method_register_xml(writes_nothing, "test.silent");
    phone_method_register_json(writes_nothing, "test.silent");
    phone_method_register_xml(echo, "test.echo");
    phone_method_register_json(echo, "test.echo");
  }
};

TEST_F(FrontEnd, EveryFailureHasItsDocumentAndLogLine) {
  const std::string parse = "Error parsing request.";
  struct {
    const char *why;
    std::string body;
    std::string document;
    std::string log;  // the one warning, "" for none
  } cases[] = {
      {"no credentials", "<request method=\"test.echo\"><parameters/></request>", xml_error("NA", 10002, parse),
       "No auth credentials found in phone msg\n"},
      {"no request", std::string(kAuth) + "hello", xml_error("NA", 10002, parse),
       "No xml request body found in phone msg:\n"},
      {"wrong PIN", "X-Moravi-AppServer-Digest-Auth= alice :9999\r\n{\"request\": {}}",
       xml_error("NA", 99999, "Authentication failed for this request."),
       "Authentication failed for user credentials: alice\n"},
      {"XML does not parse", std::string(kAuth) + "<request method=\"m\"><parameters></request>",
       xml_error("NA", 10002, parse),
       "Could not parse xml phone msg:\n <request method=\"m\"><parameters></request>\n"},
      {"no method attribute", std::string(kAuth) + "<request methods=\"m\"><parameters/></request>",
       xml_error("NA", 10003, "Missing method name."), "Msg root node has no method attribute.\n"},
      {"empty method", std::string(kAuth) + "<request method=\"\"><parameters/></request>",
       xml_error("NA", 10003, "Missing method name."), ""},
      {"XML root without children", std::string(kAuth) + "<request method=\"test.echo\">\n  \n</request>",
       xml_error("test.echo", 10001, "Your request was empty."), ""},
      {"XML without parameters", std::string(kAuth) + "<request method=\"test.echo\"><p/></request>",
       xml_error("test.echo", 10011, "Parameters not found."), ""},
      {"XML unknown method", std::string(kAuth) + "<request method=\"test.none\"><parameters/></request>",
       xml_error("test.none", 10005, "Method not found."), ""},
      {"XML method writes nothing", std::string(kAuth) + "<request method=\"test.silent\"><parameters/></request>",
       xml_error("test.silent", 10002, parse), ""},
      {"JSON does not parse", std::string(kAuth) + "{\"request\": {", json_error("NA", 10002, parse),
       "Could not parse json phone msg\n {\"request\": {\n"},
      {"JSON request not an object", std::string(kAuth) + "{\"request\": 5}", json_error("NA", 10002, parse),
       "Could not find request type in json msg.\n {\"request\": 5}\n"},
      {"JSON method not a string", std::string(kAuth) + "{\"request\": {\"method\": 5}}",
       json_error("NA", 10002, parse), "Could not find request method in json msg.\n {\"request\": {\"method\": 5}}\n"},
      {"JSON without parameters", std::string(kAuth) + "{\"request\": {\"method\": \"test.echo\"}}",
       json_error("test.echo", 10001, "Your request was empty."), ""},
      {"JSON unknown method", std::string(kAuth) + "{\"request\": {\"method\": \"\", \"parameters\": {}}}",
       json_error("NA", 10005, "Method not found."), ""},
      {"JSON method writes nothing",
       std::string(kAuth) + "{\"request\": {\"method\": \"test.silent\", \"parameters\": null}}",
       json_error("test.silent", 10002, parse), ""},
      {"XML unknown method with a quote", std::string(kAuth) + "<request method=\"a&quot;b\"><parameters/></request>",
       xml_error("a&quot;b", 10005, "Method not found."), ""},
      {"JSON unknown method with a quote",
       std::string(kAuth) + "{\"request\": {\"method\": \"a\\\"b\", \"parameters\": {}}}",
       json_error("a\\\"b", 10005, "Method not found."), ""},
      {"JSON unknown method name",
       std::string(kAuth) + "{\"request\": {\"method\": \"test.none\", \"parameters\": {}}}",
       json_error("test.none", 10005, "Method not found."), ""},
  };
  for (const auto &c : cases) {
    cvtest::log_clear();
    const std::string reply = call(c.body);
    EXPECT_EQ(kHeader + c.document + kTail, reply) << c.why;
    const std::string doc = document_of(reply);
    EXPECT_TRUE(doc[0] == '<' ? xml_parses(doc) : json_parses(doc)) << c.why;
    auto warnings = cvtest::log_find_containing(CVN_LOG_WARNING, "");
    if (c.log.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.why << ": " << warnings.front().text;
    } else {
      EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, c.log)) << c.why;
    }
    EXPECT_TRUE(cvtest::log_find_containing(-1, "9999").empty()) << c.why << ": a PIN reached the log";
  }
}

// The credentials line may stand before or after the request, and an XML request is taken even
// when a JSON one comes first. "TEST.ECHO" reaches the handler registered as "test.echo", so the
// lookup ignores letter case while the handler still gets the name as written.
TEST_F(FrontEnd, FindsCredentialsAndRequestWhereverTheyStand) {
  const std::string ok_alice = "<ok method=\"test.echo\" user=\"alice\"/>";
  const std::string xml = "<request method=\"test.echo\"><parameters/></request>";
  struct {
    const char *why;
    std::string body;
    std::string document;
  } cases[] = {
      {"request after the line", "X-Moravi-AppServer-Digest-Auth=alice:1234\r\n" + xml, ok_alice},
      {"request before the line", xml + "X-Moravi-AppServer-Digest-Auth=alice:1234 \r\n", ok_alice},
      {"trailing blanks and controls", "X-Moravi-AppServer-Digest-Auth=alice:1234\t \n" + xml, ok_alice},
      {"XML wins over JSON",
       "X-Moravi-AppServer-Digest-Auth=alice:1234\n{\"request\": {\"method\": \"x\", \"parameters\": 1}}" + xml,
       ok_alice},
      {"JSON",
       "X-Moravi-AppServer-Digest-Auth=alice:1234\n{\"request\": {\"method\": \"TEST.ECHO\", \"parameters\": 1}}",
       "<ok method=\"TEST.ECHO\" user=\"alice\"/>"},
      {"no PIN for a phone without one", "X-Moravi-AppServer-Digest-Auth=bob\n" + xml,
       "<ok method=\"test.echo\" user=\"bob\"/>"},
      {"empty PIN for a phone without one", "X-Moravi-AppServer-Digest-Auth=bob:\n" + xml,
       "<ok method=\"test.echo\" user=\"bob\"/>"},
  };
  for (const auto &c : cases) EXPECT_EQ(kHeader + c.document + kTail, call(c.body)) << c.why;
}

TEST_F(FrontEnd, CredentialsThatNameNoPhone) {
  // A phone with a PIN is refused when the PIN is missing, empty or too long, and bob, who has
  // none, is refused when one is given. Four entries try alice with a wrong PIN, and the good
  // check below must still pass, so further entries for her could run into the back-off on
  // repeated failures.
  const char *refused[] = {"", ":1234", "alice", "alice:", "alice:12345", "ALICE:1234x", "carol:1234", "bob:1"};
  for (const char *credentials : refused) {
    phone_ref<phone_user> u(phone_api_authenticate(credentials));
    EXPECT_FALSE(u) << credentials;
  }
  // Blanks and control characters are trimmed on both sides of the name and of the PIN. The space
  // after \x01 also ends the hex escape, which would otherwise take in any hex digits that
  // followed.
  phone_ref<phone_user> u(phone_api_authenticate("\t alice\x01 : 1234 \r"));
  ASSERT_TRUE(u);
  EXPECT_STREQ("alice", u->name);
}

}  // namespace

// Guessing a phone's PIN through the credentials line: after the free failures even the right PIN
// is answered as failed authentication, each refusal is logged with the name and never a PIN, and
// checks resume when the back-off has run out. A single mistype costs an honest phone nothing.
TEST_F(FrontEnd, PinGuessingIsRefusedForABackOff) {
  cvtest::clock_set(100000);
  const std::string echo_request = "<request method=\"test.echo\"><parameters/></request>";
  const std::string failed = kHeader + xml_error("NA", 99999, "Authentication failed for this request.") + kTail;
  auto with_pin = [&](const char *pin) {
    return call("X-Moravi-AppServer-Digest-Auth=alice:" + std::string(pin) + "\r\n" + echo_request);
  };
  const std::string accepted = with_pin("1234");
  ASSERT_NE(failed, accepted);
  EXPECT_EQ(failed, with_pin("0000"));
  EXPECT_EQ(accepted, with_pin("1234")) << "one mistype is not slowed";

  for (int n = 0; n <= PHONE_AUTH_FAILURES_FREE; ++n) EXPECT_EQ(failed, with_pin("0000")) << n;
  cvtest::log_clear();
  EXPECT_EQ(failed, with_pin("1234")) << "the right PIN is refused unchecked during the back-off";
  EXPECT_EQ(1u, cvtest::log_find_containing(CVN_LOG_NOTICE, "Refused a credential check for phone 'alice'").size());
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Authentication failed for user credentials: alice\n"))
      << "a refused check is logged as a failed one too";
  EXPECT_TRUE(cvtest::log_find_containing(-1, "1234").empty()) << "a PIN reached the log";
  cvtest::clock_advance(PHONE_AUTH_WINDOW_S + PHONE_AUTH_BACKOFF_MAX_S);
  EXPECT_EQ(accepted, with_pin("1234"));
}
