// The presence methods: the current presence read and written through the host's presence
// provider, and the upkeep of presence options, byte for byte in the formats each method has.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "corvane/presence.h"
#include "corvane_testing_users.h"
#include "phone_presence_methods.h"

namespace {

using namespace api_test;

// Sends presence requests as alice and compares the answer documents, error codes included, with
// the expected text. Two kinds of state are involved: the current presence, which the tests also
// set and read directly through the host's provider, and alice's list of options, which is reached
// through the API alone. The current presence is matched to an option when read, and an option's
// id selects the new presence when written. The last test calls the id reader directly, without
// the fixture.
constexpr const char *kGetInfo = "kestrelux.users.presence.getInfo";
constexpr const char *kUpdate = "kestrelux.users.presence.update";
constexpr const char *kAdd = "kestrelux.users.presence.options.add";
constexpr const char *kOptionUpdate = "kestrelux.users.presence.options.update";
constexpr const char *kRemove = "kestrelux.users.presence.options.remove";
constexpr const char *kGetList = "kestrelux.users.presence.options.getList";
constexpr const char *kProvider = "CustomPresence:6001";  // alice's primary line

class PresenceMethods : public ApiFixture {
 protected:
  // Refusals pass through here too, so error documents must also parse. The check is an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  std::string xml(const std::string &method, const std::string &params) {
    std::string doc = document_of(call_alice(xml_request(method, params)));
    EXPECT_TRUE(xml_parses(doc)) << doc;
    return doc;
  }
  // Here params is a complete JSON object, so "no parameters" is written {} where the XML helper
  // takes an empty string.
  std::string json(const std::string &method, const std::string &params) {
    std::string doc = document_of(call_alice(json_request(method, params)));
    EXPECT_TRUE(json_parses(doc)) << doc;
    return doc;
  }
  std::string xml_add(const std::string &params) { return xml(kAdd, params); }
};

TEST_F(PresenceMethods, GetInfoNamesTheMatchingOptionInBothFormats) {
  EXPECT_EQ(xml_answer(kGetInfo, "<presence id=\"1\" presence=\"available\" sub_presence=\"\" message=\"\" />"),
            xml(kGetInfo, ""));
  // The provider's text is state, subtype and message, split by commas. The empty subtype matters:
  // built-in option 3 is away without a subtype, so this presence matches it.
  ASSERT_EQ(0, cvtest::presence_set(kProvider, "away,,back \"soon\" & then <gone>"));
  // The request carries an element the method does not know, which changes nothing. XML escapes
  // quotes, ampersand and angle brackets; the JSON answer below escapes only the quotes.
  EXPECT_EQ(xml_answer(kGetInfo,
                       "<presence id=\"3\" presence=\"away\" sub_presence=\"\" "
                       "message=\"back &quot;soon&quot; &amp; then &lt;gone&gt;\" />"),
            xml(kGetInfo, "<x/>"));
  EXPECT_EQ(json_answer(kGetInfo,
                        "\"presence id\" : \"3\", \"presence\" : \"away\", \"sub_presence\" : \"\", "
                        "\"message\" : \"back \\\"soon\\\" & then <gone>\""),
            json(kGetInfo, "{}"));
  // A presence none of the options has.
  ASSERT_EQ(0, cvtest::presence_set(kProvider, "away,lunch,"));
  // The state away matches option 3, but the subtype lunch does not, so no id can be named and
  // both formats answer with an error.
  EXPECT_EQ(xml_error(kGetInfo, 10002), xml(kGetInfo, ""));
  EXPECT_EQ(json_error(kGetInfo, 10002), json(kGetInfo, "{}"));
}

TEST_F(PresenceMethods, UpdateWritesTheHostsPresence) {
  // The space before the 4 is skipped, and option 4 is xa. The comma in the message must not split
  // it, which the read below confirms.
  EXPECT_EQ(xml_answer(kUpdate, "<success />\r\n"),
            xml(kUpdate, "<presence_option_id> 4</presence_option_id><message>in a, meeting</message>"));
  cvtest::presence p = cvtest::presence_get(kProvider);
  EXPECT_EQ(CVN_PRESENCE_XA, p.state);
  EXPECT_EQ("", p.subtype);
  EXPECT_EQ("in a, meeting", p.message);
  // Option 6 is dnd. A message given as a number is not taken as text: the update still succeeds,
  // and the message becomes empty, replacing the earlier one.
  EXPECT_EQ(json_answer(kUpdate, "\"success\" : {}"),
            json(kUpdate, "{\"presence_option_id\": \"6\", \"message\": 12}"));
  p = cvtest::presence_get(kProvider);
  EXPECT_EQ(CVN_PRESENCE_DND, p.state);
  EXPECT_EQ("", p.message);
}

// Code 10011 stands for an id that is absent or cannot be read, 42013 for one that was read but is
// not among alice's options. 4294967297 is 2^32 + 1 and would wrap to the valid id 1 without a
// range check. Option 1 is itself available, so only the error code would reveal that, not the
// state check in the loop.
TEST_F(PresenceMethods, UpdateRefusals) {
  struct {
    const char *what;
    bool json;
    std::string params;
    int code;
  } cases[] = {
      {"digits then letters read as 12, not an option of alice", false,
       "<presence_option_id>12abc</presence_option_id>", 42013},
      {"letters only", false, "<presence_option_id>abc</presence_option_id>", 10011},
      {"an element without text", false, "<message>x</message><presence_option_id/>", 10011},
      {"a negative id", false, "<presence_option_id>-1</presence_option_id>", 10011},
      {"beyond 32 bits", false, "<presence_option_id>4294967297</presence_option_id>", 10011},
      {"an id given as a JSON number", true, "{\"presence_option_id\": 2}", 10011},
      {"no id", true, "{\"message\": \"x\"}", 10011},
      {"an id alice does not have", true, "{\"presence_option_id\": \"7\"}", 42013},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.json ? json_error(kUpdate, c.code) : xml_error(kUpdate, c.code),
              c.json ? json(kUpdate, c.params) : xml(kUpdate, c.params));
    // Each refusal must leave the presence at its starting value.
    EXPECT_EQ(CVN_PRESENCE_AVAILABLE, cvtest::presence_get(kProvider).state);
  }
}

// Added options are the user's; built-in ones are the system's, cannot be changed through the
// API, and can be removed. Freed ids are given out again, lowest first.
TEST_F(PresenceMethods, OptionsAreAddedUpdatedRemovedAndListed) {
  // Ids 1 to 6 are taken by the built-in options, so the first added one gets 7. "Away" is
  // accepted with a capital and listed below in lower case.
  EXPECT_EQ(xml_answer(kAdd, "<presence_option id=\"7\"/>"),
            xml_add("<presence>Away</presence><sub_presence>say \"hi\"</sub_presence>"));
  // Removing built-in option 3 frees its id, and the next add gets 3, not 8. That option now
  // belongs to the user, which is why the update after it is allowed.
  EXPECT_EQ(xml_answer(kRemove, "<success />\r\n"), xml(kRemove, "<presence_option_id>3</presence_option_id>"));
  EXPECT_EQ(xml_answer(kAdd, "<presence_option id=\"3\"/>"), xml_add("<presence>dnd</presence>"));
  // An update accepts not_set, although an add refuses it. The id may come after the presence.
  EXPECT_EQ(xml_answer(kOptionUpdate, "<success />\r\n"),
            xml(kOptionUpdate, "<presence>not_set</presence><presence_option_id>3</presence_option_id>"));
  // Id 3 is left out because it is now the added option that the list must still show.
  for (int id : {1, 2, 4, 5, 6})
    EXPECT_EQ(xml_answer(kRemove, "<success />\r\n"),
              xml(kRemove, "<presence_option_id>" + std::to_string(id) + "</presence_option_id>"));
  // The list is in order of id, not of adding: 7 was added before 3.
  EXPECT_EQ(xml_answer(kGetList,
                       "<presence_options>"
                       "<presence_option id=\"3\" presence=\"not_set\" sub_presence=\"\" owner=\"user\" />"
                       "<presence_option id=\"7\" presence=\"away\" sub_presence=\"say &quot;hi&quot;\" "
                       "owner=\"user\" /></presence_options>"),
            xml(kGetList, ""));
  EXPECT_EQ(json_answer(kGetList,
                        "\"presence_options\" : {\"presence_option\" : ["
                        "{ \"id\" : \"3\", \"presence\" : \"not_set\",  \"sub_presence\" : \"\", "
                        "\"owner\" : \"user\" },"
                        "{ \"id\" : \"7\", \"presence\" : \"away\",  \"sub_presence\" : \"say \\\"hi\\\"\", "
                        "\"owner\" : \"user\" }]}"),
            json(kGetList, "{}"));
  // The replies are not looked at here; the empty lists that follow show that both removals
  // worked.
  for (int id : {3, 7}) xml(kRemove, "<presence_option_id>" + std::to_string(id) + "</presence_option_id>");
  EXPECT_EQ(xml_answer(kGetList, "<presence_options></presence_options>"), xml(kGetList, ""));
  EXPECT_EQ(json_answer(kGetList, "\"presence_options\" : {\"presence_option\" : []}"), json(kGetList, "{}"));
}

// The position in states fixes the id, as in i = 3, "xa", id 4. Other tests rely on this
// numbering, such as 3 for away and 6 for dnd.
TEST_F(PresenceMethods, ANewPhoneListsItsSixBuiltInOptions) {
  std::string body = "<presence_options>";
  const char *states[] = {"available", "unavailable", "away", "xa", "chat", "dnd"};
  for (int i = 0; i < 6; ++i)
    body += "<presence_option id=\"" + std::to_string(i + 1) + "\" presence=\"" + states[i] +
            "\" sub_presence=\"\" owner=\"system\" />";
  EXPECT_EQ(xml_answer(kGetList, body + "</presence_options>"), xml(kGetList, ""));
}

// Where two things are wrong, the code shows which is checked first: an unknown state with no id
// gives 90039, so the state comes before the id. For a removal, an empty id element gives 10011,
// but no parameters at all give 10002. A comma is refused in a subtype because it separates the
// fields of the provider's text; a message comes last and may contain one.
TEST_F(PresenceMethods, OptionRefusals) {
  struct {
    const char *what;
    std::string method, params;
    int code;
  } cases[] = {
      {"add: no presence", kAdd, "<sub_presence>x</sub_presence>", 10011},
      {"add: an unknown state", kAdd, "<presence>busy</presence>", 90039},
      {"add: the state whose value is 0", kAdd, "<presence>not_set</presence>", 90039},
      {"add: a subtype the host could not give back", kAdd, "<presence>away</presence><sub_presence>a,b</sub_presence>",
       90039},
      {"update: no presence", kOptionUpdate, "<presence_option_id>1</presence_option_id>", 10011},
      {"update: an unknown state before a missing id", kOptionUpdate, "<presence>busy</presence>", 90039},
      {"update: no id", kOptionUpdate, "<presence>away</presence>", 10011},
      {"update: a built-in option", kOptionUpdate,
       "<presence>away</presence><presence_option_id>1</presence_option_id>", 90039},
      {"update: an id alice does not have", kOptionUpdate,
       "<presence>away</presence><presence_option_id>9</presence_option_id>", 90039},
      {"remove: an id alice does not have", kRemove, "<presence_option_id>9</presence_option_id>", 90039},
      {"remove: no id", kRemove, "<presence_option_id></presence_option_id>", 10011},
      {"remove: no parameters", kRemove, "", 10002},
  };
  // Taken once before the loop, so a change left behind by one refused request would also show in
  // the cases after it.
  const std::string before = xml(kGetList, "");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(xml_error(c.method, c.code), xml(c.method, c.params));
    EXPECT_EQ(before, xml(kGetList, ""));
  }
  // The option methods exist in XML only.
  for (const char *m : {kAdd, kOptionUpdate, kRemove})
    EXPECT_EQ(json_error(m, 10005), json(m, "{\"presence\": \"away\", \"presence_option_id\": \"1\"}"));
}

std::string times(const std::string &text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}
const std::string kEAcute = "\xc3\xa9";

// The stored presence and the escaped texts of getInfo are cut at whole characters: a long
// message leaves the presence readable and every later answer a document.
TEST_F(PresenceMethods, LongMessagesAreCutAtWholeCharacters) {
  // "away,," leaves 505 bytes of the stored value's 511: 252 whole characters.
  EXPECT_EQ(xml_answer(kUpdate, "<success />\r\n"),
            xml(kUpdate, "<presence_option_id>3</presence_option_id><message>" + times(kEAcute, 300) + "</message>"));
  EXPECT_EQ(times(kEAcute, 252), cvtest::presence_get(kProvider).message);
  EXPECT_EQ(xml_answer(kGetInfo, "<presence id=\"3\" presence=\"away\" sub_presence=\"\" message=\"" +
                                     times(kEAcute, 252) + "\" />"),
            xml(kGetInfo, ""));
  EXPECT_EQ(json_answer(kGetInfo,
                        "\"presence id\" : \"3\", \"presence\" : \"away\", \"sub_presence\" : \"\", "
                        "\"message\" : \"" +
                            times(kEAcute, 252) + "\""),
            json(kGetInfo, "{}"));
  // Stored whole, but 250 "&amp;" leave 49 bytes of the escape's 1299: 24 whole characters.
  xml(kUpdate,
      "<presence_option_id>3</presence_option_id><message>" + times("&amp;", 250) + times(kEAcute, 100) + "</message>");
  EXPECT_EQ(times("&", 250) + times(kEAcute, 100), cvtest::presence_get(kProvider).message);
  EXPECT_EQ(xml_answer(kGetInfo, "<presence id=\"3\" presence=\"away\" sub_presence=\"\" message=\"" +
                                     times("&amp;", 250) + times(kEAcute, 24) + "\" />"),
            xml(kGetInfo, ""));
}

// An option is accepted only when its subtype fits the stored presence beside its state's name
// ("state,subtype," in 511 bytes), so every option that can be chosen can be read back.
TEST_F(PresenceMethods, OptionsWhoseSubtypeCouldNotBeReadBackAreRefused) {
  const std::string before = xml(kGetList, "");
  struct {
    const char *what;
    std::string method, params;
  } refused[] = {
      {"add: 300 two-byte characters", kAdd,
       "<presence>away</presence><sub_presence>" + times(kEAcute, 300) + "</sub_presence>"},
      {"add: one byte too long", kAdd,
       "<presence>away</presence><sub_presence>" + std::string(506, 'x') + "</sub_presence>"},
      {"update: one byte too long for its new state", kOptionUpdate,
       "<presence>not_set</presence><presence_option_id>7</presence_option_id><sub_presence>" + std::string(503, 'x') +
           "</sub_presence>"},
  };
  EXPECT_EQ(xml_answer(kAdd, "<presence_option id=\"7\"/>"),
            xml_add("<presence>away</presence><sub_presence>" + std::string(505, 'x') + "</sub_presence>"));
  const std::string listed = xml(kGetList, "");
  EXPECT_NE(before, listed);
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(xml_error(c.method, 90039), xml(c.method, c.params));
    EXPECT_EQ(listed, xml(kGetList, ""));
  }
  EXPECT_EQ(xml_answer(kOptionUpdate, "<success />\r\n"),
            xml(kOptionUpdate, "<presence>not_set</presence><presence_option_id>7</presence_option_id><sub_presence>" +
                                   std::string(502, 'y') + "</sub_presence>"));
  EXPECT_EQ(xml_answer(kOptionUpdate, "<success />\r\n"),
            xml(kOptionUpdate, "<presence>away</presence><presence_option_id>7</presence_option_id><sub_presence>" +
                                   std::string(505, 'x') + "</sub_presence>"));
  // The longest option is chosen and read back.
  EXPECT_EQ(xml_answer(kUpdate, "<success />\r\n"),
            xml(kUpdate, "<presence_option_id>7</presence_option_id><message>lost</message>"));
  EXPECT_EQ("", cvtest::presence_get(kProvider).message);
  EXPECT_EQ(xml_answer(kGetInfo, "<presence id=\"7\" presence=\"away\" sub_presence=\"" + std::string(505, 'x') +
                                     "\" message=\"\" />"),
            xml(kGetInfo, ""));
}

// A phone holds at most 64 options that its user added; the built-in ones do not count, and a
// removal makes room again.
TEST_F(PresenceMethods, APhoneHoldsAtMost64AddedOptions) {
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(xml_answer(kAdd, "<presence_option id=\"" + std::to_string(7 + i) + "\"/>"),
              xml_add("<presence>away</presence>"));
  const std::string full = xml(kGetList, "");
  EXPECT_EQ(xml_error(kAdd, 90039), xml_add("<presence>dnd</presence>"));
  EXPECT_EQ(xml_answer(kRemove, "<success />\r\n"), xml(kRemove, "<presence_option_id>1</presence_option_id>"));
  EXPECT_EQ(xml_error(kAdd, 90039), xml_add("<presence>dnd</presence>"));
  EXPECT_EQ(xml_answer(kOptionUpdate, "<success />\r\n"),
            xml(kOptionUpdate, "<presence>dnd</presence><presence_option_id>70</presence_option_id>"));
  EXPECT_EQ(xml_answer(kRemove, "<success />\r\n"), xml(kRemove, "<presence_option_id>40</presence_option_id>"));
  EXPECT_EQ(xml_answer(kAdd, "<presence_option id=\"1\"/>"), xml_add("<presence>chat</presence>"));
  EXPECT_EQ(xml_error(kAdd, 90039), xml_add("<presence>chat</presence>"));
  EXPECT_NE(full, xml(kGetList, ""));
}

// Subtypes escaped into the list's 512-byte buffer are cut at whole characters, in each format.
TEST_F(PresenceMethods, ListedSubtypesAreCutAtWholeCharacters) {
  for (int i = 1; i <= 6; ++i) xml(kRemove, "<presence_option_id>" + std::to_string(i) + "</presence_option_id>");
  // XML: 84 "&amp;" take 420 bytes and leave 91 for 45 whole characters.
  xml_add("<presence>away</presence><sub_presence>" + times("&amp;", 84) + times(kEAcute, 100) + "</sub_presence>");
  // JSON: 255 escaped quotes take 510 bytes and leave 1, too few for the character after them.
  xml_add("<presence>away</presence><sub_presence>" + std::string(255, '"') + kEAcute + "</sub_presence>");
  EXPECT_EQ(xml_answer(kGetList,
                       "<presence_options>"
                       "<presence_option id=\"1\" presence=\"away\" sub_presence=\"" +
                           times("&amp;", 84) + times(kEAcute, 45) +
                           "\" owner=\"user\" />"
                           "<presence_option id=\"2\" presence=\"away\" sub_presence=\"" +
                           times("&quot;", 85) + "\" owner=\"user\" /></presence_options>"),
            xml(kGetList, ""));
  EXPECT_EQ(json_answer(kGetList,
                        "\"presence_options\" : {\"presence_option\" : ["
                        "{ \"id\" : \"1\", \"presence\" : \"away\",  \"sub_presence\" : \"" +
                            times("&", 84) + times(kEAcute, 100) +
                            "\", \"owner\" : \"user\" },"
                            "{ \"id\" : \"2\", \"presence\" : \"away\",  \"sub_presence\" : \"" +
                            times("\\\"", 255) + "\", \"owner\" : \"user\" }]}"),
            json(kGetList, "{}"));
}

// Leading spaces and a plus sign are accepted, and reading stops at the first character that is
// not a digit, so "12abc" gives 12. The largest id is 4294967295, one more gives no value, and so
// does a number too long even for 64 bits. "-1" must give no value instead of wrapping to a large
// id.
TEST(PresenceOptionId, ReadWithARangeCheck) {
  struct {
    const char *text;
    std::optional<uint32_t> id;
  } cases[] = {
      {"12", 12u},
      {"  7", 7u},
      {"12abc", 12u},
      {"+3", 3u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(c.id, presence_option_id_read(c.text)) << c.text;
  // A null pointer is a permitted argument and reads as no id, just like empty text.
  EXPECT_EQ(std::nullopt, presence_option_id_read(nullptr));
}

}  // namespace
