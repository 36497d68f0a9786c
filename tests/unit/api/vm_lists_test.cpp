// The voicemail folder and message lists: their documents byte for byte in both formats, the
// page walk, the caller-id split, and the refusals that come before the store is read.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "doc_parsers.h"
#include "phone_vm_methods.h"

namespace {

using namespace api_test;

constexpr const char *kFolderList = "kestrelux.users.voicemail.getFolderList";
constexpr const char *kList = "kestrelux.users.voicemail.getList";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The needles used here cannot overlap themselves.
size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class VoicemailLists : public ApiFixture {};

TEST_F(VoicemailLists, FolderListNamesFourFoldersInBothFormats) {
  deposit("6001 INBOX 1 a");
  deposit("6001 INBOX 1 b");
  deposit("6001 Old 1 c");
  deposit("6001 Work 1 d");
  deposit("6001 Urgent 1 e");
  const std::string xml = call_alice(xml_request(kFolderList, "<account_id>6001</account_id>"));
  // Five messages are stored, yet INBOX counts 2: those in Old and Urgent are neither listed nor
  // added to another folder. Folders without messages still appear, with count 0.
  EXPECT_EQ(kHeader +
                "<response method=\"kestrelux.users.voicemail.getFolderList\">\r\n<result>\r\n<folders>\r\n"
                "<folder name=\"INBOX\" count=\"2\"/>\r\n<folder name=\"Work\" count=\"1\"/>\r\n"
                "<folder name=\"Family\" count=\"0\"/>\r\n<folder name=\"Friends\" count=\"0\"/>\r\n"
                "</folders>\r\n</result>\r\n</response>\r\n" +
                kTail,
            xml);
  EXPECT_TRUE(xml_parses(document_of(xml)));
  // The method is found despite its changed case, and the answer repeats the name as the request
  // spelled it, not as it was registered.
  const std::string json =
      call_alice(json_request("KESTRELUX.users.voicemail.getfolderlist", "{\"account_id\": \"6001\"}"));
  EXPECT_EQ(kHeader +
                "{\"response\" : { \"method\" : \"KESTRELUX.users.voicemail.getfolderlist\", \"result\" : { "
                "\"folders\" : { \"folder\" : [{ \"name\" : \"INBOX\", \"count\" : \"2\"},"
                "{ \"name\" : \"Work\", \"count\" : \"1\"},{ \"name\" : \"Family\", \"count\" : \"0\"},"
                "{ \"name\" : \"Friends\", \"count\" : \"0\"}]}}}}" +
                kTail,
            json);
  EXPECT_TRUE(json_parses(document_of(json)));
}

TEST_F(VoicemailLists, MessageListInBothFormats) {
  // The third field of a deposit comes back as the duration, and the rest of the line as the
  // caller id. This one mixes quotes, an ampersand and angle brackets so that both formats have
  // something to escape.
  deposit("6001 INBOX 12 \"A&B <x>\" <1234>");
  deposit("6001 Old 3 Bob <77>");
  const std::string xml = call_alice(
      xml_request(kList, "<account_id>6001</account_id><folder>inbox</folder><sort_field>DATE</sort_field>"));
  // The head repeats the folder as requested, "inbox", while the id carries the store's own
  // spelling, "INBOX-0". The message in Old is left out of total_items because a folder was named.
  EXPECT_EQ(kHeader +
                "<response method=\"kestrelux.users.voicemail.getList\">\r\n<result>\r\n"
                "<messages folder=\"inbox\" page_number=\"1\" total_pages=\"1\" items_per_page=\"50\" "
                "total_items=\"1\">\r\n"
                "<message id=\"INBOX-0\" caller_id=\"&quot;A&amp;B &lt;x&gt;&quot; &lt;1234&gt;\" "
                "caller_id_number=\"1234\" caller_id_name=\"A&amp;B &lt;x&gt;\" date=\"2026-12-27 00:00:00\" "
                "duration=\"12\" read=\"No\" />\r\n"
                "</messages>\r\n</result>\r\n</response>\r\n" +
                kTail,
            xml);
  EXPECT_TRUE(xml_parses(document_of(xml)));
  // Without a folder the JSON list covers all folders and leaves the folder field empty, so both
  // messages appear, INBOX before Old. XML has no such form: there a missing folder is refused
  // with 10011.
  const std::string json = call_alice(json_request(kList, "{\"account_id\": \"6001\", \"sort_order\": \"desc\"}"));
  // JSON escapes the quotes with a backslash and leaves & and < alone, where XML uses entities.
  // The message in Old is the one marked read. Bob stands without quotes, so his caller_id_name is
  // empty although caller_id still shows him.
  EXPECT_EQ(kHeader +
                "{\"response\" : { \"method\" : \"kestrelux.users.voicemail.getList\", \"result\" : { "
                "\"messages\" : { \"folder\" : \"\", \"page_number\" : \"1\", \"total_pages\" : \"1\", "
                "\"items_per_page\" : \"50\", \"total_items\" : \"2\", \"message\" : [ "
                "{ \"id\" : \"INBOX-0\", \"caller_id\" : \"\\\"A&B <x>\\\" <1234>\", \"caller_id_number\" : \"1234\", "
                "\"caller_id_name\" : \"A&B <x>\", \"date\" : \"2026-12-27 00:00:00\", \"duration\" : \"12\", "
                "\"read\" : \"No\"},"
                "{ \"id\" : \"Old-0\", \"caller_id\" : \"Bob <77>\", \"caller_id_number\" : \"77\", "
                "\"caller_id_name\" : \"\", \"date\" : \"2026-12-27 00:00:00\", \"duration\" : \"3\", "
                "\"read\" : \"Yes\"}]}}}}" +
                kTail,
            json);
  EXPECT_TRUE(json_parses(document_of(json)));
}

// Caller ids are cut to their buffers at whole characters: both for the copy the split reads and
// for the escaped texts, so a page of long non-ASCII callers is still a document both parsers read.
TEST_F(VoicemailLists, LongCallerIdsAreCutAtWholeCharacters) {
  auto times = [](const std::string &ch, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ch;
    return s;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  deposit("6001 INBOX 1 \"" + times(e_acute, 130) + "\" <1>");
  deposit("6001 INBOX 1 \"" + times(euro, 90) + "\" <2>");
  const std::string xml =
      document_of(call_alice(xml_request(kList, "<account_id>6001</account_id><folder>INBOX</folder>")));
  EXPECT_TRUE(xml_parses(xml)) << xml;
  // "&quot;" leaves 249 bytes of the 255 for 124 whole characters; the split's copy of 255 bytes
  // holds 127 of them after the opening quote.
  EXPECT_NE(xml.find("<message id=\"INBOX-0\" caller_id=\"&quot;" + times(e_acute, 124) +
                     "\" caller_id_number=\"\" caller_id_name=\"" + times(e_acute, 127) + "\" "),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<message id=\"INBOX-1\" caller_id=\"&quot;" + times(euro, 83) +
                     "\" caller_id_number=\"\" caller_id_name=\"" + times(euro, 84) + "\" "),
            std::string::npos)
      << xml;
  const std::string json = document_of(call_alice(json_request(kList, "{\"account_id\": \"6001\"}")));
  doc_parsers::json_ptr parsed = doc_parsers::parse_json(json);
  ASSERT_TRUE(parsed) << json;
  json_t *messages = json_object_get(json_object_get(json_object_get(parsed.get(), "response"), "result"), "messages");
  const struct {
    std::string caller_id, name;
  } expected[] = {{"\"" + times(e_acute, 126), times(e_acute, 127)}, {"\"" + times(euro, 84), times(euro, 84)}};
  ASSERT_EQ(json_array_size(json_object_get(messages, "message")), 2u);
  for (size_t i = 0; i < 2; ++i) {
    json_t *m = json_array_get(json_object_get(messages, "message"), i);
    EXPECT_EQ(expected[i].caller_id, json_string_value(json_object_get(m, "caller_id"))) << i;
    EXPECT_EQ(expected[i].name, json_string_value(json_object_get(m, "caller_id_name"))) << i;
  }
}

TEST_F(VoicemailLists, PagesWalkEveryFolderInOrder) {
  // The expected total_pages is messages / items_per_page + 1 in whole numbers: 49 / 50 + 1 = 1,
  // 50 / 50 + 1 = 2 and 100 / 30 + 1 = 4. An exact multiple therefore ends in an empty page, as
  // with page 2 of 50 messages. Pages outside the range answer with no entries and repeat the
  // number asked for, and an items_per_page of 0 or less falls back to 50.
  struct {
    int messages;        // in the mailbox when the case runs: 40 in INBOX, the rest in Work
    // Starts with a comma when not empty, because it is appended inside the object right after
    // account_id.
    const char *params;  // beside the account
    const char *header;  // the part of the head from page_number on
    size_t entries;
    // Message positions run on across folders. Page 2 of 50 starts at position 50, and with 40
    // messages in INBOX that is Work-10; page 4 of 30 starts at 90, which is Work-50, and has 10
    // left.
    const char *first_id;
  } cases[] = {
      {0, "", "\"page_number\" : \"1\", \"total_pages\" : \"1\", \"items_per_page\" : \"50\", \"total_items\" : \"0\"",
       0, ""},
      {49, "",
       "\"page_number\" : \"1\", \"total_pages\" : \"1\", \"items_per_page\" : \"50\", \"total_items\" : \"49\"", 49,
       "INBOX-0"},
      {50, "",
       "\"page_number\" : \"1\", \"total_pages\" : \"2\", \"items_per_page\" : \"50\", \"total_items\" : \"50\"", 50,
       "INBOX-0"},
      {50, ", \"page_number\": \"2\"", "\"page_number\" : \"2\", \"total_pages\" : \"2\"", 0, ""},
      {100, "",
       "\"page_number\" : \"1\", \"total_pages\" : \"3\", \"items_per_page\" : \"50\", \"total_items\" : \"100\"", 50,
       "INBOX-0"},
      {100, ", \"page_number\": \"2\"", "\"page_number\" : \"2\", \"total_pages\" : \"3\"", 50, "Work-10"},
      {100, ", \"page_number\": \"3\"", "\"page_number\" : \"3\", \"total_pages\" : \"3\"", 0, ""},
      {100, ", \"page_number\": \"0\"", "\"page_number\" : \"0\", \"total_pages\" : \"3\"", 0, ""},
      {100, ", \"page_number\": \"-1\"", "\"page_number\" : \"-1\", \"total_pages\" : \"3\"", 0, ""},
      {100, ", \"page_number\": \" +2x\"", "\"page_number\" : \"2\", \"total_pages\" : \"3\"", 50, "Work-10"},
      {100, ", \"page_number\": \"99999999999\"", "\"page_number\" : \"2147483647\"", 0, ""},
      {100, ", \"items_per_page\": \"0\"", "\"total_pages\" : \"3\", \"items_per_page\" : \"50\"", 50, "INBOX-0"},
      {100, ", \"items_per_page\": \"-3\"", "\"total_pages\" : \"3\", \"items_per_page\" : \"50\"", 50, "INBOX-0"},
      {100, ", \"items_per_page\": \"1\", \"page_number\": \"3\"",
       "\"page_number\" : \"3\", \"total_pages\" : \"101\", \"items_per_page\" : \"1\"", 1, "INBOX-2"},
      {100, ", \"items_per_page\": \"30\", \"page_number\": \"4\"", "\"total_pages\" : \"4\"", 10, "Work-50"},
  };
  // Deposits add up over the cases and nothing is removed, so the table must stay sorted by rising
  // message count. A case with fewer messages than the one before it would run against too full a
  // mailbox.
  int deposited = 0;
  for (const auto &c : cases) {
    for (; deposited < c.messages; ++deposited) deposit(deposited < 40 ? "6001 INBOX 1 x" : "6001 Work 1 y");
    const std::string params = std::string("{\"account_id\": \"6001\"") + c.params + "}";
    const std::string doc = document_of(call_alice(json_request(kList, params)));
    EXPECT_TRUE(json_parses(doc)) << params;
    EXPECT_NE(std::string::npos, doc.find(c.header)) << params << "\n" << doc;
    EXPECT_EQ(c.entries, count_of(doc, "{ \"id\" : ")) << params;
    // Entries are joined by a comma, one fewer than there are entries. The test for 0 is needed
    // because size_t is unsigned and 0 - 1 would wrap to a huge number.
    EXPECT_EQ(c.entries ? c.entries - 1 : 0, count_of(doc, "},{ \"id\"")) << params;
    if (c.entries) {
      // The opening bracket in the pattern ties the id to the first entry; without it the id could
      // match anywhere in the list.
      EXPECT_NE(std::string::npos, doc.find(std::string("[ { \"id\" : \"") + c.first_id + "\"")) << params;
    }
  }
}

// Parameters given as JSON numbers are passed over without an error, and the defaults apply: page
// 1 with 50 per page. Had they been read, page 3 with 1 per page would show a single entry instead
// of all three.
TEST_F(VoicemailLists, JsonNumbersAreNotStrings) {
  for (int i = 0; i < 3; ++i) deposit("6001 INBOX 1 x");
  const std::string doc = document_of(
      call_alice(json_request(kList, "{\"account_id\": \"6001\", \"items_per_page\": 1, \"page_number\": 3}")));
  EXPECT_NE(std::string::npos,
            doc.find("\"page_number\" : \"1\", \"total_pages\" : \"1\", \"items_per_page\" : \"50\""))
      << doc;
  EXPECT_EQ(3u, count_of(doc, "{ \"id\" : "));
}

TEST_F(VoicemailLists, RefusalsComeBeforeTheStore) {
  // Gives the mailbox something to list, so a request accepted by mistake would answer with a
  // message.
  deposit("6001 INBOX 1 x");
  auto xml_err = [](const char *method, int code, const char *message) {
    return kHeader + "<response method=\"" + method + "\">\r\n<errors>\r\n<error code=\"" + std::to_string(code) +
           "\" message=\"" + message + "\" />\r\n</errors>\r\n</response>\r\n" + kTail;
  };
  // Error documents have their own spacing: no blank after the brace that opens the response, and
  // a line end at the close, whereas the JSON lists have the blank and no line end. The comparison
  // is byte for byte, so the two forms cannot share a builder.
  auto json_err = [](const char *method, int code, const char *message) {
    return kHeader + "{\"response\" : {\"method\" : \"" + method + "\",\"errors\" : {\"error\" : {\"code\" : \"" +
           std::to_string(code) + "\",\"message\" : \"" + message + "\"}}}}\r\n" + kTail;
  };
  const char *not_permitted = "Your account is not permitted to run this action.";
  // The code tells the kinds of refusal apart. A line the phone may not use, or one without a
  // mailbox, gives 27168; a parameter that is absent or of the wrong JSON type gives 10011; a
  // folder name that is not known gives 64125. An XML parameters element without children gives
  // 10002 and not 10011.
  struct {
    const char *why;
    std::string request;
    std::string reply;
  } cases[] = {
      {"another phone's line", xml_request(kFolderList, "<account_id>6002</account_id>"),
       xml_err(kFolderList, 27168, not_permitted)},
      {"a line without mailbox", json_request(kList, "{\"account_id\": \"6003\"}"),
       json_err(kList, 27168, not_permitted)},
      {"no account", xml_request(kList, "<folder>INBOX</folder>"), xml_err(kList, 10011, "Parameters not found.")},
      {"account as a number", json_request(kFolderList, "{\"account_id\": 6001}"),
       json_err(kFolderList, 10011, "Parameters not found.")},
      {"parameters not an object", json_request(kList, "[\"6001\"]"), json_err(kList, 10011, "Parameters not found.")},
      {"XML without folder", xml_request(kList, "<account_id>6001</account_id>"),
       xml_err(kList, 10011, "Parameters not found.")},
      {"unknown folder", xml_request(kList, "<account_id>6001</account_id><folder>Spam</folder>"),
       xml_err(kList, 64125, "Invalid mailbox folder")},
      {"unknown folder in JSON", json_request(kList, "{\"account_id\": \"6001\", \"folder\": \"../INBOX\"}"),
       json_err(kList, 64125, "Invalid mailbox folder")},
      {"empty parameters element", xml_request(kList, ""), xml_err(kList, 10002, "Error parsing request.")},
  };
  for (const auto &c : cases) EXPECT_EQ(c.reply, call_alice(c.request)) << c.why;
}

TEST_F(VoicemailLists, MailboxWithoutContextIsTheDefaultOne) {
  // The message is stored with the context spelled out, while bob's line names its mailbox without
  // one. Finding it shows that a missing context is read as "default".
  deposit("6002@default Family 1 x");
  // Sent as bob through the header line, because 6002 is his: the same request from alice is
  // refused with 27168.
  const std::string reply =
      call("X-Moravi-AppServer-Digest-Auth=bob\r\n" + xml_request(kFolderList, "<account_id>6002</account_id>"));
  EXPECT_NE(std::string::npos, reply.find("<folder name=\"Family\" count=\"1\"/>")) << reply;
}

TEST(CallerIdSplit, NameAndNumber) {
  // A name is taken only from a caller id that opens with a quote, and it runs to the next quote
  // or to the end. The number starts after the first < that follows the name and loses one closing
  // >, if there is one, so "<1<2>>" gives "1<2>". With neither quote nor bracket the whole text is
  // the number, and Bob before a bracket is dropped.
  struct {
    const char *callerid, *name, *number;
  } cases[] = {
      {"\"Alice\" <1234>", "Alice", "1234"},
      {"1234", "", "1234"},
      {"Bob <77>", "", "77"},
      {"\"Carol", "Carol", ""},
      {"\"Dan\"", "Dan", ""},
      {"\"\" <5>", "", "5"},
      {"<1<2>>", "", "1<2>"},
      {"x<12", "", "12"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    std::string name, number;
    vm_callerid_split(c.callerid, &name, &number);
    EXPECT_EQ(c.name, name) << c.callerid;
    EXPECT_EQ(c.number, number) << c.callerid;
  }
  std::string name, number;
  // The opening quote and 254 of the 300 letters fill the 255 characters. The closing quote and
  // "<1>" lie beyond the cut, so the name ends without its quote and no number is found.
  vm_callerid_split(("\"" + std::string(300, 'n') + "\" <1>").c_str(), &name, &number);
  EXPECT_EQ(std::string(254, 'n'), name);  // the split reads the first 255 characters only
  EXPECT_EQ("", number);
}

TEST(ApiNumbers, ReadAsDecimalAndClamped) {
  // Leading blanks and one sign are accepted, and reading stops at the first character that is not
  // a digit, so "4 2" is 4. Text without digits gives 0, not an error. The lowest int is written
  // as a subtraction because 2147483648 does not fit an int literal.
  const std::pair<const char *, int> cases[] = {{"42", 42},
                                                {"  -7", -7},
                                                {"+3x", 3},
                                                {"", 0},
                                                {"abc", 0},
                                                {"4 2", 4},
                                                {"99999999999", 2147483647},
                                                {"-99999999999", -2147483647 - 1}};
  for (const auto &[text, value] : cases) EXPECT_EQ(value, vm_read_number(text)) << text;
}

}  // namespace
