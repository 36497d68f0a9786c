// The XML reader: walking elements, attributes and texts, white space between elements, and the
// documents an untrusted sender could use to reach files, the network or unbounded expansion.
#include <gtest/gtest.h>

#include <string>

#include "corvane/xml.h"

namespace {

// Closes the document through cvn_xml_close when a doc_ptr goes out of scope, including the early
// return of a failed ASSERT. The node pointers a test takes from a document are used while its
// doc_ptr is still alive.
struct doc_closer {
  void operator()(cvn_xml_doc *d) const { cvn_xml_close(d); }
};
using doc_ptr = std::unique_ptr<cvn_xml_doc, doc_closer>;

doc_ptr read(const std::string &text) { return doc_ptr(cvn_xml_read_memory(text.data(), text.size())); }

std::string text_of(cvn_xml_node *n) {
  char *t = cvn_xml_get_text(n);
  std::string s = t ? t : "<none>";
  cvn_xml_free_text(t);
  return s;
}

TEST(Xml, IndentedAndCompactDocumentsReadAlike) {
  const std::string compact =
      "<request method=\"a.b\"><parameters><account_id>6001</account_id><folder>IN&amp;&#66;</folder>"
      "<empty/></parameters></request>";
  const std::string indented =
      "<?xml version=\"1.0\"?>\r\n<request method=\"a.b\">\r\n  <parameters>\n\t<account_id>6001</account_id>\n"
      "    <folder>IN&amp;&#66;</folder>\n    <empty/>\n  </parameters>\n</request>\n";
  // Both spellings go through the same checks, so a reader that handed out the indented one's line
  // breaks and tabs as nodes would fail on a name or a sibling.
  for (const std::string &text : {compact, indented}) {
    doc_ptr d = read(text);
    ASSERT_TRUE(d) << text;
    cvn_xml_node *root = cvn_xml_get_root(d.get());
    EXPECT_STREQ("request", cvn_xml_node_get_name(root));
    EXPECT_STREQ("a.b", cvn_xml_get_attribute(root, "method"));
    EXPECT_EQ(nullptr, cvn_xml_get_attribute(root, "other"));
    cvn_xml_node *params = cvn_xml_node_get_children(root);
    EXPECT_STREQ("parameters", cvn_xml_node_get_name(params));
    EXPECT_EQ(nullptr, cvn_xml_node_get_next(params));
    cvn_xml_node *first = cvn_xml_node_get_children(params);
    EXPECT_STREQ("account_id", cvn_xml_node_get_name(first));
    EXPECT_EQ("6001", text_of(first));
    cvn_xml_node *folder = cvn_xml_node_get_next(first);
    // The named entity gives the ampersand and character reference 66 gives the B.
    EXPECT_EQ("IN&B", text_of(folder));
    EXPECT_EQ(folder, cvn_xml_find_element(first, "folder"));
    EXPECT_EQ(nullptr, cvn_xml_find_element(folder, "account_id"));  // only following siblings
    cvn_xml_node *empty = cvn_xml_find_element(first, "empty");
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ("<none>", text_of(empty));  // an element without text has none
    EXPECT_EQ(nullptr, cvn_xml_node_get_children(empty));
  }
}

TEST(Xml, RefusesWhatItMustNotRead) {
  std::string nested, closing;
  // The bound is inclusive, so this nests CVN_XML_MAX_DEPTH + 1 elements, one more than the limit.
  for (int i = 0; i <= CVN_XML_MAX_DEPTH; ++i) {
    nested += "<a>";
    closing += "</a>";
  }
  // The last row passes the size limit by its tags alone: CVN_XML_MAX_SIZE bytes of text plus 3
  // for the opening and 4 for the closing tag.
  struct {
    const char *why;
    std::string text;
  } cases[] = {
      {"not well formed", "<request><parameters></request>"},
      {"empty", ""},
      {"no root", "<?xml version=\"1.0\"?>"},
      {"undeclared entity", "<request>&custom;</request>"},
      {"internal entity", "<!DOCTYPE r [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">]><r>&y;</r>"},
      {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"},
      {"external DTD", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r/>"},
      {"too deep", nested + closing},
      {"too large", "<r>" + std::string(CVN_XML_MAX_SIZE, 'x') + "</r>"},
  };
  for (const auto &c : cases) EXPECT_FALSE(read(c.text)) << c.why;
  std::string allowed;
  // Wraps from the inside out and ends with exactly CVN_XML_MAX_DEPTH elements, the deepest
  // document that must still be read.
  for (int i = 0; i < CVN_XML_MAX_DEPTH; ++i) allowed = "<a>" + allowed + "</a>";
  EXPECT_TRUE(read(allowed)) << "the depth limit itself is allowed";
}

TEST(Xml, NullArgumentsAreHarmless) {
  EXPECT_EQ(nullptr, cvn_xml_read_memory(nullptr, 4));
  EXPECT_EQ(nullptr, cvn_xml_get_root(nullptr));
  EXPECT_EQ(nullptr, cvn_xml_node_get_name(nullptr));
  EXPECT_EQ(nullptr, cvn_xml_node_get_children(nullptr));
  EXPECT_EQ(nullptr, cvn_xml_find_element(nullptr, "x"));
  EXPECT_EQ(nullptr, cvn_xml_get_text(nullptr));
  // These two calls return nothing to compare; the test passes if they come back.
  cvn_xml_free_text(nullptr);
  cvn_xml_close(nullptr);
}

}  // namespace
