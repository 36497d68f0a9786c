// The method registries and the API error documents.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "phone_methods.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

using api_test::json_parses;
using api_test::xml_parses;

// The two handlers serve as identities: the tests compare their addresses to see which one a
// registry holds, and never call them.
int writes_a(phone_user *, void *, cvn_str **out, const char *) { return cvn_str_set(out, 0, "a"); }
int writes_b(phone_user *, void *, cvn_str **out, const char *) { return cvn_str_set(out, 0, "b"); }

class Registry : public ::testing::Test {
 protected:
  // Both registries are created anew for each test, which is why a test can expect exact entry
  // counts. A failed ASSERT here keeps the test body from running on a missing registry, while
  // TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(0, phone_methods_create_xml());
    ASSERT_EQ(0, phone_methods_create_json());
  }
  void TearDown() override { phone_methods_release(); }
  // Gives nullptr both when the lookup finds no entry and when the entry has no handler in the
  // slot for that format. The handler is read while m still holds the entry; a plain function
  // pointer can then outlive it.
  static phone_method_handler found(const char *name, int format) {
    phone_ref<phone_method> m(phone_method_find(name, format));
    if (!m) return nullptr;
    return format == PHONE_METHOD_XML ? m->xml_handler : m->json_handler;
  }
};

TEST_F(Registry, NamesMatchInAnyCaseAndAReRegistrationReplaces) {
  ASSERT_EQ(0, phone_method_register_xml(writes_a, "kestrelux.users.presence.getInfo"));
  EXPECT_EQ(writes_a, found("KESTRELUX.USERS.PRESENCE.GETINFO", PHONE_METHOD_XML));
  EXPECT_EQ(nullptr, found("kestrelux.users.presence.getInfo", PHONE_METHOD_JSON));
  ASSERT_EQ(0, phone_method_register_xml(writes_b, "Kestrelux.Users.Presence.GetInfo"));
  // A count of 1 shows that the second spelling took over the existing entry. Without it, a lookup
  // that happened to meet the newer of two entries would pass as well.
  EXPECT_EQ(1, cvo_container_count(phone_methods_xml));
  EXPECT_EQ(writes_b, found("kestrelux.users.presence.getInfo", PHONE_METHOD_XML));
}

TEST_F(Registry, FormatsAreIndependent) {
  ASSERT_EQ(0, phone_method_register_xml(writes_a, "m"));
  ASSERT_EQ(0, phone_method_register_json(writes_b, "m"));
  // Registered as "m" and removed as "M": removal ignores case as lookup does, and it leaves the
  // XML entry of the same name alone.
  EXPECT_EQ(0, phone_method_unregister_json("M"));
  EXPECT_EQ(nullptr, found("m", PHONE_METHOD_JSON));
  EXPECT_EQ(writes_a, found("m", PHONE_METHOD_XML));
  // Calls the lookup directly, because found() would read json_handler for 7 and could return
  // nullptr even if an entry came back.
  EXPECT_EQ(nullptr, phone_method_find("m", 7));
}

TEST_F(Registry, RefusesEmptyNamesAndForgetsUnknownOnes) {
  EXPECT_EQ(-1, phone_method_register_xml(writes_a, ""));
  EXPECT_EQ(-1, phone_method_register_json(writes_a, nullptr));
  // The sum is 0 only if neither refused registration left an entry behind.
  EXPECT_EQ(0, cvo_container_count(phone_methods_xml) + cvo_container_count(phone_methods_json));
  // Removing a name that was not registered counts as success, so callers need not check for it
  // first.
  EXPECT_EQ(0, phone_method_unregister_xml("never.registered"));
}

TEST(ApiErrorDocuments, EveryCodeInBothFormats) {
  // A null and an empty method name both come out as "NA", and a code without a text of its own,
  // such as 12345, gets "error msg unknown" instead of failing.
  struct {
    const char *method;
    int code;
    const char *xml;
    const char *json;
  } cases[] = {
      {"kestrelux.users.voicemail.getList", 10011,
       "<response method=\"kestrelux.users.voicemail.getList\">\r\n<errors>\r\n"
       "<error code=\"10011\" message=\"Parameters not found.\" />\r\n</errors>\r\n</response>\r\n",
       "{\"response\" : {\"method\" : \"kestrelux.users.voicemail.getList\",\"errors\" : {\"error\" : {"
       "\"code\" : \"10011\",\"message\" : \"Parameters not found.\"}}}}\r\n"},
      {"", 10001,
       "<response method=\"NA\">\r\n<errors>\r\n<error code=\"10001\" message=\"Your request was empty.\" />\r\n"
       "</errors>\r\n</response>\r\n",
       "{\"response\" : {\"method\" : \"NA\",\"errors\" : {\"error\" : {\"code\" : \"10001\",\"message\" : "
       "\"Your request was empty.\"}}}}\r\n"},
      {nullptr, 12345,
       "<response method=\"NA\">\r\n<errors>\r\n<error code=\"12345\" message=\"error msg unknown\" />\r\n"
       "</errors>\r\n</response>\r\n",
       "{\"response\" : {\"method\" : \"NA\",\"errors\" : {\"error\" : {\"code\" : \"12345\",\"message\" : "
       "\"error msg unknown\"}}}}\r\n"},
  };
  for (const auto &c : cases) {
    cvn_str *out = cvn_str_create(16);
    // Old text is put in first to show that the writer replaces the string and does not append to
    // it. The JSON call below meets the finished XML document in the same way.
    cvn_str_set(&out, 0, "previous content");
    phone_api_error_xml(&out, c.method, c.code);
    EXPECT_EQ(c.xml, std::string(cvn_str_buffer(out))) << c.code;
    EXPECT_TRUE(xml_parses(cvn_str_buffer(out))) << c.code;
    phone_api_error_json(&out, c.method, c.code);
    EXPECT_EQ(c.json, std::string(cvn_str_buffer(out))) << c.code;
    EXPECT_TRUE(json_parses(cvn_str_buffer(out))) << c.code;
    // The checks above are EXPECT and not ASSERT, so the string is freed after a mismatch too.
    cvn_str_free(out);
  }
  const std::pair<int, const char *> messages[] = {
      {10001, "Your request was empty."},
      {10002, "Error parsing request."},
      {10003, "Missing method name."},
      {10005, "Method not found."},
      {10011, "Parameters not found."},
      {27168, "Your account is not permitted to run this action."},
      {42013, "The account id does not match the owners presence option"},
      {99999, "Authentication failed for this request."},
      {90039, "Invalid presence."},
      {64125, "Invalid mailbox folder"},
  };
  for (const auto &[code, message] : messages) EXPECT_STREQ(message, phone_api_error_message(code)) << code;
}

// The method stands as the caller spelled it, escaped whole for the document, however long.
TEST(ApiErrorDocuments, MethodNameIsEscaped) {
  const std::string long_name = std::string(300, '<') + "\xc3\xa9";
  struct {
    std::string method, xml, json;
  } cases[] = {
      {"a\"b", "a&quot;b", "a\\\"b"},
      {"<x&y='z'>\\", "&lt;x&amp;y=&apos;z&apos;&gt;\\", "<x&y='z'>\\\\"},
      {long_name,
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "&lt;";
         return s + "\xc3\xa9";
       }(),
       long_name},
  };
  for (const auto &c : cases) {
    cvn_str *out = cvn_str_create(16);
    phone_api_error_xml(&out, c.method.c_str(), 10005);
    EXPECT_EQ("<response method=\"" + c.xml +
                  "\">\r\n<errors>\r\n<error code=\"10005\" message=\"Method not found.\" />\r\n</errors>\r\n"
                  "</response>\r\n",
              std::string(cvn_str_buffer(out)));
    EXPECT_TRUE(xml_parses(cvn_str_buffer(out))) << c.method;
    phone_api_error_json(&out, c.method.c_str(), 10005);
    EXPECT_EQ("{\"response\" : {\"method\" : \"" + c.json +
                  "\",\"errors\" : {\"error\" : {\"code\" : \"10005\",\"message\" : \"Method not found.\"}}}}\r\n",
              std::string(cvn_str_buffer(out)));
    EXPECT_TRUE(json_parses(cvn_str_buffer(out))) << c.method;
    cvn_str_free(out);
  }
}

}  // namespace
