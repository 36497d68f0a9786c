/*
 * Checks how configuration files are read, looked up, copied and handed to hooks. Most tests write
 * a text into a temporary directory that stands in for the configuration directory, load it
 * through the public call and compare sections, variables, line numbers and logged warnings. A
 * load has three outcomes that the tests keep apart: null for a missing file,
 * CONFIG_STATUS_FILEINVALID for one that cannot be read or parsed, and otherwise a configuration
 * the test must destroy. Sections are told apart by the pointer that browsing returns, since
 * several may share a name.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config_hooks.h"
#include "config_internal.h"
#include "core_fixture.h"
#include "corvane/config.h"
#include "corvane/logger.h"

namespace {

// Points the configuration directory at a fresh temporary directory for each test and restores the
// old setting afterwards, so relative names such as "test.conf" resolve there.
class config_test : public host_core_test {
 protected:
  void SetUp() override {
    host_core_test::SetUp();
    saved_dir_ = cvtest::config_dir();
    cvtest::set_config_dir(dir_.path());
  }
  void TearDown() override {
    cvtest::set_config_dir(saved_dir_);
    host_core_test::TearDown();
  }
  // Each call overwrites the same file. The result may be the invalid marker, so callers check it
  // before use, and they own a configuration that loads.
  cvn_config *load(const std::string &text) {
    dir_.write("test.conf", text);
    return cvn_config_load2("test.conf", "test", 0);
  }
  // Category names in browse order.
  static std::vector<std::string> categories(cvn_config *cfg) {
    std::vector<std::string> out;
    // Null starts the walk and each returned pointer is passed back to get the next one. The
    // pointer and not its text marks the place, so repeated names do not send the walk back.
    for (char *c = cvn_category_browse(cfg, nullptr); c; c = cvn_category_browse(cfg, c)) out.push_back(c);
    return out;
  }
  temp_dir dir_;

 private:
  std::string saved_dir_;
};

TEST_F(config_test, SectionsVariablesCommentsAndLineNumbers) {
  cvn_config *cfg = load(
      "; leading comment\n"
      "[general]\n"
      "  key1 = value one   ; trailing comment\n"
      "key2=>arrow value\n"
      "\n"
      "pin = 12\\;34\n"
      "empty =\n"
      "[General]\r\n"
      "key1 = other\r\n"
      "[general]\n"
      "key1 = third");
  ASSERT_NE(cfg, nullptr);
  ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
  // Section names keep their case and equal ones are not merged, so all three headers stay
  // separate and in file order.
  EXPECT_EQ(categories(cfg), (std::vector<std::string>{"general", "General", "general"}));

  struct var_case {
    std::string name, value;
    int lineno;
  };
  std::vector<var_case> got;
  // A literal name reaches the first section so called, so "third" from the later [general] must
  // not appear here.
  for (cvn_variable *v = cvn_variable_browse(cfg, "general"); v; v = v->next)
    got.push_back({v->name, v->value, v->lineno});
  std::vector<var_case> want = {
      {"key1", "value one", 3}, {"key2", "arrow value", 4}, {"pin", "12;34", 6}, {"empty", "", 7}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].lineno, want[i].lineno);
  }

  // Each browsed pointer names its own category, even among equal names.
  char *second = cvn_category_browse(cfg, cvn_category_browse(cfg, nullptr));
  char *third = cvn_category_browse(cfg, second);
  EXPECT_STREQ(cvn_variable_browse(cfg, second)->value, "other");
  EXPECT_STREQ(cvn_variable_browse(cfg, third)->value, "third");
  EXPECT_EQ(cvn_variable_browse(cfg, third)->lineno, 11);
  EXPECT_EQ(cvn_category_browse(cfg, third), nullptr);

  // Variable names ignore case, unlike section names. With a null section, a variable is found
  // without naming where it is.
  EXPECT_STREQ(cvn_variable_retrieve(cfg, "general", "KEY2"), "arrow value");
  EXPECT_STREQ(cvn_variable_retrieve(cfg, third, "key1"), "third");
  EXPECT_STREQ(cvn_variable_retrieve(cfg, nullptr, "PIN"), "12;34");
  EXPECT_EQ(cvn_variable_retrieve(cfg, "general", "missing"), nullptr);
  EXPECT_EQ(cvn_variable_retrieve(cfg, "nosuch", "key1"), nullptr);
  cvn_config_destroy(cfg);
  EXPECT_TRUE(cvtest::log_entries().empty());
}

// A large file, with every section name twice and long values: each browsed pointer still names
// its own category when asked in any order, a name names the first of its categories, and a copy
// holds the same texts.
TEST_F(config_test, ManyCategoriesFoundByPointerInAnyOrder) {
  constexpr int kNames = 3000;
  const std::string long_value(5000, 'v');
  std::string text;
  // Writes s0 to s2999 twice, with "round" telling the two passes apart. Sections 0 to 2999 of the
  // browse order hold "0" and the next 3000 hold "1".
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kNames; ++i)
      text += "[s" + std::to_string(i) + "]\nround = " + std::to_string(round) + "\nlong = " + long_value + "\n";
  cvn_config *cfg = load(text);
  ASSERT_NE(cfg, nullptr);
  ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
  std::vector<char *> cats;
  for (char *c = cvn_category_browse(cfg, nullptr); c; c = cvn_category_browse(cfg, c)) cats.push_back(c);
  ASSERT_EQ(cats.size(), static_cast<size_t>(2 * kNames));
  cvn_config *copy = corvane::config_copy(cfg);
  ASSERT_NE(copy, nullptr);
  // Goes backwards, against the browse order, so that a lookup by pointer cannot depend on being
  // asked in sequence.
  for (size_t k = cats.size(); k-- > 0;) {
    const std::string want_round = k < static_cast<size_t>(kNames) ? "0" : "1";
    ASSERT_EQ(cvn_variable_retrieve(cfg, cats[k], "ROUND"), want_round) << k;
    ASSERT_EQ(cvn_variable_browse(cfg, cats[k])->next->value, long_value) << k;
    // For k=3000 the browsed pointer gives round 1, while the equal text "s0" at its new address
    // gives round 0.
    const std::string name = cats[k];  // the same text at another address: the first of that name
    ASSERT_STREQ(cvn_variable_retrieve(cfg, name.c_str(), "round"), "0") << k;
    ASSERT_STREQ(cvn_variable_retrieve(copy, name.c_str(), "long"), long_value.c_str()) << k;
  }
  // Walking on from the first s2999 must lead to the second s0, although that name was already
  // seen.
  EXPECT_EQ(cvn_category_browse(cfg, cats[kNames - 1]), cats[kNames]);
  cvn_config_destroy(copy);
  cvn_config_destroy(cfg);
}

// A file is parsed as it is read, a buffer at a time: what it loads to is what its whole text
// parses to, whether a read cuts a line, a line is longer than a read or the last line has no
// line end; and a fault far into the file is reported at its own line.
TEST_F(config_test, FileReadInPiecesLoadsAsItsWholeText) {
  std::string text = "[general]\n";
  for (int i = 0; i < 6000; ++i) text += "key" + std::to_string(i) + " = value " + std::to_string(i) + " ; note\n";
  // A single value of 200,000 characters, with an escaped semicolon near its end to show that
  // escapes still work in a very long line.
  text += "long = " + std::string(200000, 'x') + "\\;y\n";
  text += "[last]\nfinal = no line end";
  cvn_config *read = load(text);
  // The same text parsed from memory in one go serves as the reference for the file read in
  // pieces.
  cvn_config *whole = corvane::config_parse(text, "whole.conf");
  ASSERT_NE(read, CONFIG_STATUS_FILEINVALID);
  ASSERT_NE(whole, CONFIG_STATUS_FILEINVALID);
  EXPECT_EQ(categories(read), categories(whole));
  for (const char *cat : {"general", "last"}) {
    cvn_variable *a = cvn_variable_browse(read, cat);
    cvn_variable *b = cvn_variable_browse(whole, cat);
    for (; a && b; a = a->next, b = b->next) {
      ASSERT_STREQ(a->name, b->name);
      ASSERT_STREQ(a->value, b->value);
      ASSERT_EQ(a->lineno, b->lineno);
    }
    // The loop stops as soon as either list ends. The pointers are equal only if both are null, so
    // a list that is cut short is caught here.
    EXPECT_EQ(a, b) << cat;  // both ended
  }
  EXPECT_EQ(std::string(cvn_variable_retrieve(read, "general", "long")), std::string(200000, 'x') + ";y");
  EXPECT_STREQ(cvn_variable_retrieve(read, "last", "final"), "no line end");
  cvn_config_destroy(read);
  cvn_config_destroy(whole);

  cvtest::log_clear();
  EXPECT_EQ(load(text + "\njust words"), CONFIG_STATUS_FILEINVALID);
  EXPECT_EQ(cvtest::log_find_containing(CVN_LOG_WARNING, "line 6005:").size(), 1u);
}

TEST_F(config_test, InvalidFilesAreMarkedWithFileAndLine) {
  // The last case passes its length of 20 explicitly, because a string built from the bare literal
  // would stop at the NUL and lose the byte under test.
  struct bad_case {
    std::string text;
    int line;
  } cases[] = {
      {"key = value\n", 1},                             // a variable before any section
      {"[general]\nok = 1\n[broken\n", 3},              // no closing bracket
      {"[general]\n\n[a] trailing\n", 3},               // text after the header
      {"[general]\nok = 1\njust words\n", 3},           // no '='
      {"[general]\nkey = va\x01lue\n", 2},              // a control byte
      {std::string("[general]\nkey = a\0b\n", 20), 2},  // a NUL
  };
  for (const bad_case &bc : cases) {
    cvtest::log_clear();
    EXPECT_EQ(load(bc.text), CONFIG_STATUS_FILEINVALID) << bc.text;
    auto warnings = cvtest::log_find_containing(CVN_LOG_WARNING, "line " + std::to_string(bc.line) + ":");
    ASSERT_EQ(warnings.size(), 1u) << bc.text;
    EXPECT_NE(warnings[0].text.find(dir_.path() + "/test.conf"), std::string::npos);
  }
}

TEST_F(config_test, MissingUnreadableAndAbsolutePaths) {
  // A missing file is no error: it gives null and logs nothing. The directory below exists but
  // cannot be read as a file, so it gives the invalid marker and one warning.
  EXPECT_EQ(cvn_config_load2("absent.conf", "test", 0), nullptr);
  EXPECT_TRUE(cvtest::log_entries().empty());

  mkdir((dir_.path() + "/adir.conf").c_str(), 0700);
  EXPECT_EQ(cvn_config_load2("adir.conf", "test", 0), CONFIG_STATUS_FILEINVALID);
  EXPECT_EQ(cvtest::log_find_containing(CVN_LOG_WARNING, "adir.conf").size(), 1u);

  temp_dir other;
  std::string abs = other.write("abs.conf", "[s]\nk=v\n");
  cvn_config *cfg = cvn_config_load2(abs.c_str(), "test", 0);
  ASSERT_NE(cfg, nullptr);
  ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
  EXPECT_STREQ(cvn_variable_retrieve(cfg, "s", "k"), "v");
  cvn_config_destroy(cfg);
  // The marker is not a real configuration, yet destroying and browsing it must both be accepted
  // without effect.
  cvn_config_destroy(CONFIG_STATUS_FILEINVALID);  // harmless
  EXPECT_EQ(cvn_category_browse(CONFIG_STATUS_FILEINVALID, nullptr), nullptr);
}

// An empty file loads as a configuration without sections, which is not the same as the null for a
// missing one. Empty brackets make a section whose name is the empty string.
TEST_F(config_test, EmptyFileAndEmptySectionName) {
  cvn_config *cfg = load("");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cvn_category_browse(cfg, nullptr), nullptr);
  cvn_config_destroy(cfg);
  cfg = load("[]\nk = v\n");
  ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
  EXPECT_EQ(categories(cfg), std::vector<std::string>{""});
  cvn_config_destroy(cfg);
}

TEST_F(config_test, TruthWords) {
  for (const char *w : {"yes", "YES", "true", "True", "y", "t", "1", "on", "On"}) {
    EXPECT_TRUE(cvn_true(w)) << w;
    EXPECT_FALSE(cvn_false(w)) << w;
  }
  for (const char *w : {"no", "NO", "false", "n", "f", "0", "off", "OFF"}) {
    EXPECT_TRUE(cvn_false(w)) << w;
    EXPECT_FALSE(cvn_true(w)) << w;
  }
  // Words in neither list are neither true nor false, so a caller can tell an unknown value from a
  // plain "no". Null is accepted, and blanks are not trimmed.
  for (const char *w : {(const char *)nullptr, "", "2", "yess", " yes", "maybe"}) {
    EXPECT_FALSE(cvn_true(w));
    EXPECT_FALSE(cvn_false(w));
  }
}

TEST_F(config_test, VariableListsStandAlone) {
  cvn_variable *a = cvn_variable_new("a", "1", "x.conf");
  // A null value is stored as an empty string, so code that reads the list need not test for null.
  a->next = cvn_variable_new("b", nullptr, "x.conf");
  EXPECT_STREQ(a->next->value, "");
  cvn_variables_destroy(a);
}

// Hooks receive their own copies; the registry fires only matching hooks, in order.
std::vector<std::string> hook_calls;
// Hooks keep the pointer they are given after they return. Each copy belongs to its hook, and here
// the test destroys them on the hooks' behalf.
std::vector<cvn_config *> hook_copies;
int hook_a(cvn_config *cfg) {
  hook_calls.push_back("a");
  hook_copies.push_back(cfg);
  return 0;
}
int hook_b(cvn_config *cfg) {
  hook_calls.push_back("b");
  hook_copies.push_back(cfg);
  return 0;
}

TEST_F(config_test, HooksGetTheirOwnCopies) {
  // The hooks are plain functions that report through globals, so what an earlier run left has to
  // be cleared first.
  hook_calls.clear();
  hook_copies.clear();
  ASSERT_EQ(cvn_config_hook_register("t_a", "sip.conf", "chan_x", 0, hook_a), 0);
  ASSERT_EQ(cvn_config_hook_register("t_b", "sip.conf", "chan_x", 0, hook_b), 0);
  ASSERT_EQ(cvn_config_hook_register("t_other", "users.conf", "chan_x", 0, hook_b), 0);
  EXPECT_TRUE(hook_calls.empty());  // registering does not fire

  cvn_config *cfg = load("[general]\ncontext = here\n[1001]\nsecret = s\n");
  // Only this call may reach t_a and t_b, as t_other waits for another file. The next call names
  // another module and the last passes the invalid marker, so neither fires anything.
  corvane::config_hooks_fire("chan_x", "sip.conf", cfg);
  corvane::config_hooks_fire("chan_y", "sip.conf", cfg);
  corvane::config_hooks_fire("chan_x", "sip.conf", CONFIG_STATUS_FILEINVALID);
  EXPECT_EQ(hook_calls, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(hook_copies.size(), 2u);
  EXPECT_NE(hook_copies[0], cfg);
  EXPECT_NE(hook_copies[0], hook_copies[1]);
  // Destroyed before the copies are read, which would go wrong if they shared any text with the
  // original.
  cvn_config_destroy(cfg);  // the copies live on
  for (cvn_config *copy : hook_copies) {
    EXPECT_STREQ(cvn_variable_retrieve(copy, "1001", "secret"), "s");
    EXPECT_EQ(cvn_variable_browse(copy, "general")->lineno, 2);
    cvn_config_destroy(copy);
  }

  // The registry outlives this test, so the hooks are removed by name and the list is searched for
  // leftovers. Here rfind with position 0 returns 0 only for names that start with "t_".
  for (const char *n : {"t_a", "t_b", "t_other"}) cvn_config_hook_unregister(n);
  for (const corvane::config_hook_info &h : corvane::config_hooks_list()) EXPECT_NE(h.name.rfind("t_", 0), 0u);
}

}  // namespace
