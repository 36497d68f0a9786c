// Stored records are read field by field: a key counts only at the start of a field, the first
// field of a key wins, and the last key named runs to the end of the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "phone_db_record.h"

namespace {

constexpr const char *kKeys[] = {"a=", "ab=", "rest="};
constexpr int kCount = 3;

struct split_case {
  const char *record;
  int rest_key;
  const char *a, *ab, *rest;  // nullptr: no such field
};

std::string shown(const char *v) { return v ? std::string("\"") + v + "\"" : "none"; }

TEST(RecordFields, SplitTakesKeysOnlyAtTheStartOfAField) {
  const split_case cases[] = {
      {"a=1;ab=2;rest=3", 2, "1", "2", "3"},
      {"rest=x;y;a=9;ab=8", 2, nullptr, nullptr, "x;y;a=9;ab=8"},  // runs to the end
      {"ab=2;a=1;rest=r;s", 2, "1", "2", "r;s"},                   // any order
      {"a=ab=5;xrest=1;b", 2, "ab=5", nullptr, nullptr},           // inside a value counts not
      {"a=1;a=2;ab=;rest=", 2, "1", "", ""},                       // first wins; empty values
      {"junk;;a=1;", 2, "1", nullptr, nullptr},                    // other text around
      {"a=1;rest=2;ab=3", -1, "1", "3", "2"},                      // no rest key: all split
      {"", 2, nullptr, nullptr, nullptr},
  };
  for (const split_case &c : cases) {
    std::vector<char> buf(c.record, c.record + strlen(c.record) + 1);
    char *v[kCount];
    phone_db_record_split(buf.data(), kKeys, kCount, c.rest_key, v);
    EXPECT_EQ(shown(v[0]), shown(c.a)) << c.record;
    EXPECT_EQ(shown(v[1]), shown(c.ab)) << c.record;
    EXPECT_EQ(shown(v[2]), shown(c.rest)) << c.record;
  }
}

TEST(RecordFields, StoredValuesEndBeforeTheirFirstSemicolon) {
  EXPECT_EQ(phone_db_field_value("sip:10.0.0.1:5060"), "sip:10.0.0.1:5060");
  EXPECT_EQ(phone_db_field_value("02AA;auth_flags=0"), "02AA");
  EXPECT_EQ(phone_db_field_value(";x"), "");
  EXPECT_EQ(phone_db_field_value(nullptr), "");
}

}  // namespace
