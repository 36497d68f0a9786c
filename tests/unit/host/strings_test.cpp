/*
 * Exercises two kinds of string storage and one bounded copy: text fields that share a pool inside
 * a record, and a heap string that grows on demand. A record needs its pool set up before a field
 * can be set, and gives the pool back at the end. The growing string is passed by address to the
 * calls that may enlarge it, so the tests read its buffer afresh through the handle after each
 * call. Lengths are checked apart from text, because raw bytes may contain zeros.
 */
#include <cstring>
#include <string>

#include "core_fixture.h"
#include "corvane/strings.h"

namespace {

// The integers on either side of the fields act as guards: a write that strays outside the
// generated block would change one of them.
struct rec {
  int before;
  CVN_DECLARE_STRING_FIELDS(CVN_STRING_FIELD(name); CVN_STRING_FIELD(context); CVN_STRING_FIELD(label););
  int after;
};

using string_fields_test = host_core_test;

TEST_F(string_fields_test, FieldsStartEmptyAndEmptyOrMissingValuesGiveEmpty) {
  rec r{};
  r.before = r.after = 7;
  ASSERT_EQ(cvn_string_field_init(&r, 32), 0);
  for (const char *f : {r.name, r.context, r.label}) EXPECT_STREQ(f, "");
  EXPECT_EQ(cvn_string_field_set(&r, name, "alice"), 0);
  // A null value is stored as empty text, so readers of a field need no null check.
  EXPECT_EQ(cvn_string_field_set(&r, context, nullptr), 0);
  EXPECT_STREQ(r.name, "alice");
  EXPECT_STREQ(r.context, "");
  EXPECT_EQ(cvn_string_field_set(&r, name, ""), 0);
  EXPECT_STREQ(r.name, "");
  EXPECT_EQ(r.before, 7);  // the markers bound the fields exactly
  EXPECT_EQ(r.after, 7);
  cvn_string_field_free_memory(&r);
  EXPECT_EQ(r.__field_pool, nullptr);
  // The pool is gone here, yet the field must still be readable, so an empty field cannot point
  // into pool memory.
  EXPECT_STREQ(r.label, "");
}

TEST_F(string_fields_test, GrowsPastItsFirstBlockAndKeepsEveryValue) {
  rec r{};
  ASSERT_EQ(cvn_string_field_init(&r, 16), 0);
  // 5000 characters cannot fit the 16-byte pool, so the first set of context already forces
  // growth.
  std::string big(5000, 'x');
  for (int round = 0; round < 50; ++round) {
    std::string n = "name-" + std::to_string(round);
    ASSERT_EQ(cvn_string_field_set(&r, name, n.c_str()), 0);
    ASSERT_EQ(cvn_string_field_set(&r, context, big.c_str()), 0);
    ASSERT_EQ(cvn_string_field_set(&r, label, (round % 2) ? "short" : "a somewhat longer label"), 0);
    EXPECT_EQ(r.name, n);
    EXPECT_EQ(r.context, big);
  }
  // Setting a field from (part of) itself.
  ASSERT_EQ(cvn_string_field_set(&r, label, "a somewhat longer label"), 0);
  // The source lies inside the field being overwritten, two characters in, so the copy has to cope
  // with overlap.
  ASSERT_EQ(cvn_string_field_set(&r, label, r.label + 2), 0);
  EXPECT_STREQ(r.label, "somewhat longer label");
  cvn_string_field_free_memory(&r);
}

// A record refreshed over and over (emptied, then set again) keeps each field's storage instead
// of taking more of its pool every time.
TEST_F(string_fields_test, EmptyingKeepsTheStorageForTheNextSet) {
  rec r{};
  ASSERT_EQ(cvn_string_field_init(&r, 64), 0);
  ASSERT_EQ(cvn_string_field_set(&r, name, "1234"), 0);
  const char *storage = r.name;
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(cvn_string_field_set(&r, name, ""), 0);
    EXPECT_STREQ(r.name, "");
    ASSERT_EQ(cvn_string_field_set(&r, name, round % 2 ? "123" : "1234"), 0);
    // Both sides are char pointers, so this compares addresses, not text. The shorter "123" must
    // not shrink the room kept for "1234".
    ASSERT_EQ(r.name, storage) << round;
  }
  EXPECT_STREQ(r.name, "123");
  // A field never set still empties to the shared empty text, without taking storage.
  ASSERT_EQ(cvn_string_field_set(&r, context, ""), 0);
  EXPECT_STREQ(r.context, "");
  cvn_string_field_free_memory(&r);
}

// A zeroed record has no pool: the set returns -1 and the field keeps the very same pointer, not
// just equal text.
TEST_F(string_fields_test, SetWithoutPoolFailsAndLeavesTheField) {
  rec r{};
  const char *old = "kept";
  r.name = old;
  EXPECT_EQ(cvn_string_field_set(&r, name, "new"), -1);
  EXPECT_EQ(r.name, old);
}

using dyn_str_test = host_core_test;

TEST_F(dyn_str_test, GrowsWithoutLimitFromOneByte) {
  cvn_str *s = cvn_str_create(1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(cvn_str_buffer(s), "");
  std::string expect;
  for (int i = 0; i < 1000; ++i) {
    // The return value counts only what this call added: for i = 10 it is 3, for "10,".
    EXPECT_EQ(cvn_str_append(&s, 0, "%d,", i), static_cast<int>(std::to_string(i).size() + 1));
    expect += std::to_string(i) + ",";
  }
  EXPECT_EQ(cvn_str_buffer(s), expect);
  EXPECT_EQ(cvn_str_strlen(s), expect.size());
  // Strictly greater, since the terminator needs a byte beyond the text.
  EXPECT_GT(cvn_str_size(s), expect.size());
  EXPECT_EQ(cvn_str_set(&s, 0, "%s", "fresh"), 5);
  EXPECT_STREQ(cvn_str_buffer(s), "fresh");
  cvn_str_reset(s);
  EXPECT_EQ(cvn_str_strlen(s), 0u);
  cvn_str_free(s);
}

// The limit covers the whole string with its terminator, so 5 leaves four characters: "ab" takes
// only "cd" and the call returns 2. Text already over the limit is left uncut, and 0 means no
// limit.
TEST_F(dyn_str_test, MaxLenCapsTheTotalLength) {
  struct cap_case {
    const char *start;
    ssize_t max_len;
    const char *append;
    const char *result;
    int written;
  } cases[] = {
      {"", 5, "abcdefgh", "abcd", 4},  {"ab", 5, "cdefgh", "abcd", 2}, {"abcd", 5, "xyz", "abcd", 0},
      {"abcdef", 3, "x", "abcdef", 0}, {"", 1, "abc", "", 0},          {"ab", 0, "cdefgh", "abcdefgh", 6},
      {"", 100, "short", "short", 5},
  };
  for (const cap_case &cc : cases) {
    cvn_str *s = cvn_str_create(2);
    cvn_str_set(&s, 0, "%s", cc.start);
    EXPECT_EQ(cvn_str_append(&s, cc.max_len, "%s", cc.append), cc.written) << cc.start << "+" << cc.append;
    EXPECT_STREQ(cvn_str_buffer(s), cc.result);
    cvn_str_free(s);
  }
}

TEST_F(dyn_str_test, AppendsRawBytesAndItsOwnContent) {
  cvn_str *s = cvn_str_create(4);
  cvn_str_set(&s, 0, "%s", "abc");
  ASSERT_EQ(cvn_str_append_bytes(&s, "\0x", 2), 0);
  EXPECT_EQ(cvn_str_strlen(s), 5u);
  EXPECT_EQ(std::string(cvn_str_buffer(s), 5), std::string("abc\0x", 5));
  cvn_str_set(&s, 0, "%s", "12345678");
  // The source is the string's own buffer, which growth may move, so the append must not read from
  // a stale address.
  ASSERT_EQ(cvn_str_append_bytes(&s, cvn_str_buffer(s), 8), 0);
  EXPECT_STREQ(cvn_str_buffer(s), "1234567812345678");
  cvn_str_append(&s, 0, "%s", cvn_str_buffer(s));
  EXPECT_EQ(cvn_str_strlen(s), 32u);
  cvn_str_free(s);
}

TEST_F(dyn_str_test, CopyStringAlwaysTerminates) {
  char buf[4];
  cvn_copy_string(buf, "abcdef", sizeof(buf));
  EXPECT_STREQ(buf, "abc");
  cvn_copy_string(buf, nullptr, sizeof(buf));
  EXPECT_STREQ(buf, "");
  buf[0] = 'z';
  // With size 0 there is no room even for a terminator, so nothing may be written.
  cvn_copy_string(buf, "abc", 0);
  EXPECT_EQ(buf[0], 'z');
}

}  // namespace
