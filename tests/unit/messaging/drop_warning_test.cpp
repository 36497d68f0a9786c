// Rate-limited drop warnings: once per interval for one key with the count in all, and a bounded
// memory of keys however many sources a flood comes from.
#include <gtest/gtest.h>

#include <string>

#include "phone_drop_warning.h"

namespace {

TEST(DropWarning, OncePerIntervalForOneKeyWithTheCountInAll) {
  phone_drop_warning w(5);
  const struct {
    const char *key;
    time_t now;
    unsigned long warned;  // 0: no warning
  } steps[] = {{"a", 100, 1}, {"a", 100, 0}, {"a", 104, 0}, {"b", 104, 1},
               {"a", 105, 4}, {"a", 109, 0}, {"b", 110, 2}, {"a", 110, 6}};
  for (const auto &s : steps) EXPECT_EQ(s.warned, w.note(s.key, s.now)) << s.key << " at " << s.now;
}

// Past the bound, keys whose interval has passed are forgotten; while none has, newcomers share
// one key, so a flood from many addresses still warns a bounded number of times.
TEST(DropWarning, KeysAreBoundedUnderAFloodFromManySources) {
  phone_drop_warning w(5);
  unsigned long warnings = 0;
  for (size_t i = 0; i < 3 * phone_drop_warning::KEYS_MAX; ++i) warnings += w.note(std::to_string(i), 100) ? 1 : 0;
  EXPECT_EQ(phone_drop_warning::KEYS_MAX + 1, warnings);
  EXPECT_EQ(0u, w.note("newcomer", 104));
  EXPECT_EQ(1u, w.note("another newcomer", 105));  // the expired keys made room
  EXPECT_EQ(1u, w.note("0", 105));                 // forgotten: its count starts again
}

}  // namespace
