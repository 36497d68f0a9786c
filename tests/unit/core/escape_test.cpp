// Escaping into bounded buffers: replacements are whole or the walk stops.
#include <gtest/gtest.h>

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

}  // namespace
