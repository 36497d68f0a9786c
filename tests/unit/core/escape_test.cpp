// Escaping into bounded buffers: replacements are whole or the walk stops; every cut to a byte
// limit keeps whole UTF-8 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "doc_parsers.h"
#include "phone_utils.h"

namespace {

struct escape_case {
  const char *name;
  bool json;
  std::string input;
  int size;
  std::string expected;
};

const std::vector<escape_case> kCases = {
    {"empty_any_size", true, "", 16, ""},
    {"empty_xml", false, "", 1, ""},
    {"size_one_json", true, "abc", 1, ""},
    {"size_one_xml", false, "<&>", 1, ""},
    // A replacement that does not fit ends the walk: the quote is never copied bare.
    {"json_quote_no_room", true, "a\"b", 4, "a"},
    {"json_quote_fits", true, "a\"b", 5, "a\\\"b"},
    {"json_all_specials", true, "'\"\\", 16, "'\\\"\\\\"},
    {"json_controls", true, std::string("\x01\t\n\x1f", 4), 32, "\\u0001\\u0009\\u000A\\u001F"},
    {"json_control_no_room", true, "a\x01", 7, "a"},
    {"xml_controls_dropped", false, "a\x01\x1b\x7f\tb", 32, "a\x7f\tb"},
    {"xml_amp_no_room", false, "&x", 6, ""},
    {"xml_amp_fits", false, "&x", 7, "&amp;x"},
    {"xml_three_lt", false, "<<<", 9, "&lt;"},
    {"xml_all_specials", false, "\"&'<>", 64, "&quot;&amp;&apos;&lt;&gt;"},
    {"cut_after_size_minus_one", true, "abcdef", 4, "abc"},
    {"passes_others_json", true, "a/b\x7f\xc3\xa9", 32, "a/b\x7f\xc3\xa9"},
    {"passes_others_xml", false, "a/b\t\r\n\xc3\xa9", 32, "a/b\t\r\n\xc3\xa9"},
};

// Cases print as their names in test listings.
void PrintTo(const escape_case &c, std::ostream *os) { *os << c.name; }

class EscapeTest : public ::testing::TestWithParam<escape_case> {};

TEST_P(EscapeTest, WritesExpectedBytes) {
  const escape_case &c = GetParam();
  std::vector<char> out(c.size + 8, 'Z');
  char *res = c.json ? phone_json_escape(c.input.c_str(), out.data(), c.size)
                     : phone_xml_escape(c.input.c_str(), out.data(), c.size);
  EXPECT_EQ(res, out.data());
  EXPECT_EQ(std::string(out.data()), c.expected);
  EXPECT_LT(static_cast<int>(c.expected.size()), c.size);
  // Nothing is written past the buffer.
  for (size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 'Z');
}

INSTANTIATE_TEST_SUITE_P(Table, EscapeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<escape_case> &i) { return std::string(i.param.name); });

// Whatever a name holds, the escaped text is a JSON string that a JSON parser reads back as the
// name, and XML character data and an attribute value that an XML parser accepts.
TEST(EscapeParsers, EscapedTextsParse) {
  const std::string names[] = {
      "O'Brien", "say \"hi\"", "back\\slash", "tab\tand\nlines\r", std::string("bell\x07 esc\x1b nul-free\x01"),
      "<&>",     "caf\xc3\xa9"};
  for (const std::string &name : names) {
    char json[256];
    const std::string doc = "{\"name\":\"" + std::string(phone_json_escape(name.c_str(), json, sizeof json)) + "\"}";
    doc_parsers::json_ptr parsed = doc_parsers::parse_json(doc);
    ASSERT_TRUE(parsed) << doc;
    EXPECT_STREQ(json_string_value(json_object_get(parsed.get(), "name")), name.c_str());

    char xml[256];
    phone_xml_escape(name.c_str(), xml, sizeof xml);
    const std::string xdoc = std::string("<a v=\"") + xml + "\">" + xml + "</a>";
    EXPECT_TRUE(doc_parsers::parse_xml(xdoc)) << xdoc;
  }
}

// A character of each UTF-8 length, cut at every byte limit: the escapers, the copy and the
// formatted copy all keep the longest run of whole characters that fits, and what they keep is
// read by both parsers. The cut may follow a replacement, whose bytes are never split either.
TEST(Utf8Cuts, EveryLimitKeepsWholeCharacters) {
  const struct {
    const char *name;
    std::string ch;
  } chars[] = {{"two bytes", "\xc3\xa9"}, {"three bytes", "\xe2\x82\xac"}, {"four bytes", "\xf0\x9d\x84\x9e"}};
  // What each writer puts before the characters: the input's first character, written as is or
  // replaced.
  const struct {
    const char *name;
    std::string first;
    std::string written;
    bool json, xml;  // the documents its output goes into
    char *(*write)(const char *text, char *out, int size);
  } writers[] = {
      {"json, plain", "a", "a", true, false, phone_json_escape},
      {"json, after an escape", "\"", "\\\"", true, false, phone_json_escape},
      {"xml, plain", "a", "a", false, true, phone_xml_escape},
      {"xml, after an entity", "&", "&amp;", false, true, phone_xml_escape},
      {"copy", "a", "a", true, true,
       [](const char *text, char *out, int size) { return phone_copy_text(out, text, static_cast<size_t>(size)); }},
      {"format", "a", "a", true, true,
       [](const char *text, char *out, int size) {
         phone_format_text(out, static_cast<size_t>(size), "%s", text);
         return out;
       }},
  };
  for (const auto &c : chars) {
    for (const auto &w : writers) {
      const std::string text = w.first + c.ch + c.ch + c.ch;
      const std::string whole = w.written + c.ch + c.ch + c.ch;
      for (size_t size = 1; size <= whole.size() + 1; ++size) {
        SCOPED_TRACE(std::string(c.name) + ", " + w.name + ", size " + std::to_string(size));
        // A replacement is written only while more room than its length is left.
        const size_t needs = w.written.size() > 1 ? w.written.size() + 1 : 1;
        std::string expected;
        if (size - 1 >= needs) {
          const size_t count = std::min<size_t>(3, (size - 1 - w.written.size()) / c.ch.size());
          expected = w.written;
          for (size_t i = 0; i < count; ++i) expected += c.ch;
        }
        std::vector<char> out(size + 4, 'Z');
        EXPECT_EQ(std::string(w.write(text.c_str(), out.data(), static_cast<int>(size))), expected);
        for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], 'Z');
        const std::string value(out.data());
        if (w.json) {
          EXPECT_TRUE(doc_parsers::parse_json("[\"" + value + "\"]")) << value;
        }
        if (w.xml) {
          EXPECT_TRUE(doc_parsers::parse_xml("<a v=\"" + value + "\">" + value + "</a>")) << value;
        }
      }
    }
  }
}

// What a cut keeps of a text's first bytes, also when the text is not UTF-8 to begin with: only a
// lead byte short of its continuation bytes goes; other bytes stay as they are.
TEST(Utf8Cuts, WholeLengthOfACutText) {
  const struct {
    std::string text;
    size_t len, whole;
  } cases[] = {
      {"", 0, 0},
      {"abc", 2, 2},
      {"a\xc3\xa9", 2, 1},
      {"a\xc3\xa9", 3, 3},
      {"\xe2\x82\xac", 2, 0},
      {"\xf0\x9d\x84\x9e", 3, 0},
      {"\xf0\x9d\x84\x9e", 4, 4},
      {"a\x80\x80", 3, 3},             // stray continuation bytes are no cut character
      {"\x80\x80\x80\x80\xc3", 4, 4},  // nor are four continuation bytes in a row
      {"\xff\xfe", 2, 2},              // bytes that start no character
  };
  for (const auto &c : cases) EXPECT_EQ(phone_utf8_whole(c.text.c_str(), c.len), c.whole) << c.text;
  // A text that fits is copied whole, even when it ends badly: only a cut backs off.
  char out[8];
  EXPECT_STREQ(phone_copy_text(out, "ab\xc3", sizeof out), "ab\xc3");
  EXPECT_STREQ(phone_copy_text(out, nullptr, sizeof out), "");
  EXPECT_EQ(phone_format_text(out, 4, "%s", "ab\xc3\xa9"), 4);
  EXPECT_STREQ(out, "ab");
}

// A whole-value escape has room for the widest replacement of every character, control
// characters in JSON included, so nothing is cut.
TEST(Utf8Cuts, WholeEscapesCutNothing) {
  const std::string controls(40, '\x01');
  std::string expected;
  for (size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
  phone_escaped_whole json(phone_json_escape, PHONE_JSON_WIDEST);
  EXPECT_EQ(std::string(json(controls.c_str())), expected);
  const std::string quotes(40, '"');
  phone_escaped_whole xml(phone_xml_escape, PHONE_XML_WIDEST);
  EXPECT_EQ(std::string(xml(quotes.c_str())).size(), 40u * 6);
}

}  // namespace
