// The configuration document's own-file path, escaping of configured texts, the contacts cache
// and the documents of an empty configuration.
#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvane/logger.h"
#include "doc_parsers.h"
#include "documents_fixture.h"
#include "phone_ref.h"
#include "phone_user_config.h"
#include "scoped_lock.h"

namespace {

class Documents : public DocumentsFixture {
 protected:
  static bool contains(const std::string &doc, const std::string &fragment) {
    return doc.find(fragment) != std::string::npos;
  }
};

TEST_F(Documents, OwnConfigurationFileIsSentInBlocks) {
  load("[own]\ntype=phone\nline=6001\nconfig_file=own.xml\n[gone]\ntype=phone\nconfig_file=missing.xml\n");
  std::string dir = host.config_dir() + "/files";
  std::filesystem::create_directories(dir);
  // A NUL byte ends its block's text; the next block starts after 2047 bytes.
  std::string bytes(3000, 'x');
  bytes[100] = '\0';
  std::ofstream(dir + "/own.xml", std::ios::binary) << bytes;
  EXPECT_EQ(config_doc("own", "vx5", dir.c_str()), bytes.substr(0, 100) + bytes.substr(2047));

  cvtest::log_clear();
  EXPECT_EQ(config_doc("gone", "vx5", dir.c_str()), "");
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Failed to open file " + dir + "/missing.xml\n"), 1u);

  // Without a served directory no file is read, not even from the root.
  cvtest::log_clear();
  EXPECT_EQ(config_doc("own", "vx5", ""), "");
  EXPECT_TRUE(cvtest::log_entries().empty());
}

TEST_F(Documents, ConfiguredTextsAreEscapedInAttributes) {
  load("[p]\ntype=phone\nline=6001\npin=" + std::string(100, '&') +
       "\ntimezone=A\"B\nntp_server=<n>\nblf_contact_group=R&D\nparking_exten=7'0\nringtone=<r>\n"
       "vx7_logo_file=l&o.png\ncontact=c\"1.xml\n"
       "[6001]\ntype=line\nvoicemail_uri=sip:vm@h?a=1&b=2\n");
  std::string doc = config_doc("p", "VX7");
  for (const char *fragment : {
           "<setting id=\"time_zone\" value=\"A&quot;B\" />\n",
           "<setting id=\"ntp_server\" value=\"&lt;n&gt;\" />\n",
           "<contacts url=\"file://c&quot;1.xml\" id=\"0\" />\n",
           "<setting id=\"default_blf_contact_group\" value=\"R&amp;D\" />\n",
           "<setting id=\"blf_contact_group\" value=\"R&amp;D\" />\n",
           "<setting id=\"parking_lot_extension\" value=\"7&apos;0\" />\n",
           "<alert alert_info=\"normal\" ringtone_id=\"&lt;r&gt;\" ring_type=\"normal\" />\n",
           "<setting id=\"active_ringtone\" value=\"&lt;r&gt;\" />\n",
           "url=\"file://l&amp;o.png\"",
           "voicemail=\"sip:vm@h?a=1&amp;b=2\"\n",
       })
    EXPECT_TRUE(contains(doc, fragment)) << fragment;
  // Values the document cuts stop at an entity that would take the last byte of 255: 50 fit.
  std::string pin;
  for (int i = 0; i < 50; ++i) pin += "&amp;";
  EXPECT_TRUE(contains(doc, "password=\"" + pin + "\" appserver")) << doc;
}

TEST_F(Documents, ContactsAreServedFromTheCacheUntilTheFileIsLoaded) {
  const std::string phones = "[p]\ntype=phone\nfull_name=O'Neil \"Jr\" <x>\nline=6001\n[6001]\ntype=line\n";
  load(phones);
  const std::string first = contacts_doc();
  EXPECT_TRUE(contains(first, "<contact first_name=\"O&apos;Neil &quot;Jr&quot; &lt;x&gt;\" last_name=\" \" "))
      << first;
  const std::string users = user_list();
  EXPECT_TRUE(contains(users, "\"name\":\"O'Neil \\\"Jr\\\" <x>\"}")) << users;
  doc_parsers::json_ptr parsed = doc_parsers::parse_json(users);
  ASSERT_TRUE(parsed) << users;
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(json_object_get(parsed.get(), "users"), 0), "name")),
               "O'Neil \"Jr\" <x>");
  EXPECT_TRUE(doc_parsers::parse_xml(first));

  // A change through the host's files reaches the line but not the cached document.
  host.write_config("sip.conf", "[general]\n[6001]\nfirst_name=Ann&Co\n");
  ASSERT_EQ(cvtest::config_module_load_file("chan_corvsip", "sip.conf"), 0);
  {
    phone_ref<phone_line> l(phone_line_find("6001"));
    phone_object_lock lock(l.get());
    ASSERT_STREQ(l->first_name, "Ann&Co");
  }
  EXPECT_EQ(contacts_doc(), first);

  load(phones);
  EXPECT_TRUE(contains(contacts_doc(), "<contact first_name=\"Ann&amp;Co\" ")) << contacts_doc();
}

// A long display name is cut to 255 bytes in the user list whether or not the phone has a
// primary line.
TEST_F(Documents, UserListCutsLongNamesTheSameForEveryPhone) {
  const std::string name(300, 'n');
  load("[lined]\ntype=phone\nfull_name=" + name +
       "\nline=6001\n[6001]\ntype=line\n[bare]\ntype=phone\nfull_name=" + name + "\n");
  const std::string users = user_list();
  doc_parsers::json_ptr parsed = doc_parsers::parse_json(users);
  ASSERT_TRUE(parsed) << users;
  json_t *list = json_object_get(parsed.get(), "users");
  ASSERT_EQ(json_array_size(list), 2u);
  for (size_t i = 0; i < 2; i++)
    EXPECT_EQ(std::string(json_string_value(json_object_get(json_array_get(list, i), "name"))), name.substr(0, 255));
}

// Texts cut to a name's field or to a document's 255-byte value end on whole characters: a line
// named by 70 two-byte characters keeps 63 of them (126 of its 127 bytes) and is found by its
// whole name, and every document that shows the cut texts parses.
TEST_F(Documents, CutTextsEndOnWholeCharacters) {
  auto times = [](const std::string &text, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += text;
    return s;
  };
  const std::string e = "\xc3\xa9";
  const std::string line = times(e, 70);
  load("[p]\ntype=phone\nfull_name=" + times(e, 200) + "\nline=" + line + "\n[" + line +
       "]\ntype=line\nfirst_name=" + times("&", 10) + times(e, 200) + "\n[q]\ntype=phone\nfull_name=" + times(e, 200) +
       "\nline=6002\n[6002]\ntype=line\n");
  {
    phone_ref<phone_line> l(phone_line_find(line.c_str()));
    ASSERT_TRUE(l);
    EXPECT_EQ(std::string(l->name), times(e, 63));
  }
  const std::string config = config_doc("p", "VX7");
  EXPECT_TRUE(doc_parsers::parse_xml(config)) << config;
  EXPECT_TRUE(contains(config, "display=\"" + times(e, 63) + "\"\n")) << config;
  // Ten "&amp;" leave 205 bytes of the value's 255: 102 whole characters.
  EXPECT_TRUE(contains(config, "first_name=\"" + times("&amp;", 10) + times(e, 102) + "\"\n")) << config;

  // The display name is cut to 255 bytes: 127 whole characters.
  const std::string contacts = contacts_doc();
  EXPECT_TRUE(doc_parsers::parse_xml(contacts)) << contacts;
  EXPECT_TRUE(contains(contacts, "<contact first_name=\"" + times(e, 127) + "\" ")) << contacts;
  const std::string users = user_list();
  doc_parsers::json_ptr parsed = doc_parsers::parse_json(users);
  ASSERT_TRUE(parsed) << users;
  EXPECT_TRUE(contains(users, "\"name\":\"" + times(e, 127) + "\"}")) << users;
}

TEST_F(Documents, EmptyConfiguration) {
  load("[general]\n");
  EXPECT_EQ(contacts_doc(), "<contacts group_name=\"Internal Extensions\" editable=\"0\" >\n</contacts>\n");
  EXPECT_EQ(user_list(), "{\n \"users\": [\n\n ]\n}");
}

// The user list is served from a cache, yet follows every configuration pass at once: a load of
// the module's file, and a change that arrives through the host's files alone.
TEST_F(Documents, UserListFollowsEveryConfigurationPass) {
  load("[p]\ntype=phone\nfull_name=Pat\nline=6001\n[6001]\ntype=line\n");
  const std::string first = user_list();
  EXPECT_EQ(first, "{\n \"users\": [\n  { \"extension\": \"6001\", \"name\":\"Pat\"}\n ]\n}");
  EXPECT_EQ(user_list(), first);

  host.write_config("sip.conf", "[general]\n[6001]\nexten=7001\n");
  ASSERT_EQ(cvtest::config_module_load_file("chan_corvsip", "sip.conf"), 0);
  EXPECT_EQ(user_list(), "{\n \"users\": [\n  { \"extension\": \"7001\", \"name\":\"Pat\"}\n ]\n}");

  load("[p]\ntype=phone\nfull_name=Pat\nline=6001\n[6001]\ntype=line\n[q]\ntype=phone\n");
  const std::string both = user_list();
  EXPECT_TRUE(contains(both, "\"name\":\"Pat\"}")) << both;
  EXPECT_TRUE(contains(both, "{ \"extension\": \"q\", \"name\":\"q\"}")) << both;
  json_error_t error;
  std::unique_ptr<json_t, decltype(&json_decref)> parsed(json_loads(both.c_str(), 0, &error), json_decref);
  ASSERT_TRUE(parsed) << error.text;
  EXPECT_EQ(json_array_size(json_object_get(parsed.get(), "users")), 2u);
}

TEST_F(Documents, BuildReplacesAndContactsAppend) {
  load("[p]\ntype=phone\nline=6001\n");
  phone_ref<phone_user> u(phone_user_find("p"));
  doc_string out;
  cvn_str_set(out.ptr(), 0, "%s", "old");
  phone_user_build_config(u.get(), out.ptr(), "127.0.0.1", "5060", "");
  EXPECT_EQ(out.text().rfind("<config>\n", 0), 0u);
  cvn_str_set(out.ptr(), 0, "%s", "old");
  phone_user_list_build_json(out.ptr());
  EXPECT_EQ(out.text().rfind("{\n", 0), 0u);
  cvn_str_set(out.ptr(), 0, "%s", "old");
  phone_user_get_default_contacts_xml(out.ptr(), "127.0.0.1", "5060");
  EXPECT_EQ(out.text().rfind("old<contacts ", 0), 0u);
}

}  // namespace
