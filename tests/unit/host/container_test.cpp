/*
 * Checks the reference-counted objects and the hashed container built on them: lookup, unlinking,
 * callbacks, iteration and release. Items are linked through a fixture helper that keeps no
 * references of its own, so the container alone owns them until a test looks one up. Whatever a
 * lookup, callback or iterator hands back carries a reference the test must drop. A global count
 * of destructor calls shows when objects really go away. Later tests strain the hashing with
 * equal, negative and very many hash values.
 */
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "corvane/object.h"
#include "corvane/strings.h"

namespace {

struct item {
  char name[128];
  int value;
};

// Global because the destructor receives nothing but the object. The fixture sets it back to zero
// before each test.
int destroyed = 0;
void item_destroy(void *) { ++destroyed; }

// With OBJ_KEY the argument is a bare string, otherwise a whole item. Letters are lowered before
// hashing because name_cmp ignores case: names that compare equal must hash alike, or "ALICE"
// would be sought in the wrong bucket.
int name_hash(const void *obj, int flags) {
  uint32_t h = 2166136261u;
  const char *name = (flags & OBJ_KEY) ? static_cast<const char *>(obj) : static_cast<const item *>(obj)->name;
  for (const char *p = name; *p; ++p)
    h = (h ^ static_cast<uint32_t>(tolower(static_cast<unsigned char>(*p)))) * 16777619u;
  return static_cast<int>(h);
}

// Without OBJ_POINTER the argument is taken as a bare string, which is what a lookup with OBJ_KEY
// passes. CMP_STOP ends the search at the first match.
int name_cmp(void *obj, void *arg, int flags) {
  const char *key = (flags & OBJ_POINTER) ? static_cast<item *>(arg)->name : static_cast<const char *>(arg);
  return strcasecmp(static_cast<item *>(obj)->name, key) == 0 ? (CMP_MATCH | CMP_STOP) : 0;
}

// INT_MIN has no positive counterpart in an int, so a container that just negated a negative hash
// would still get no usable bucket number.
int min_hash(const void *, int) { return INT_MIN; }

// Does not ask to stop, so whether the walk goes on after a match is decided by the flags of the
// call.
int even_value(void *obj, void *, int) { return static_cast<item *>(obj)->value % 2 == 0 ? CMP_MATCH : 0; }

int count_visit(void *, void *arg, int) {
  ++*static_cast<int *>(arg);
  return 0;
}

class container_test : public host_core_test {
 protected:
  void SetUp() override {
    host_core_test::SetUp();
    destroyed = 0;
  }
  // Links items named by `names` (value = index) and drops the caller's references.
  cvo_container *make(const std::vector<const char *> &names, unsigned buckets = 17, cvo_hash_fn *hash = name_hash) {
    cvo_container *c = cvo_container_alloc(buckets, hash, name_cmp);
    for (size_t i = 0; i < names.size(); ++i) {
      auto *it = static_cast<item *>(cvo_alloc(sizeof(item), item_destroy));
      cvn_copy_string(it->name, names[i], sizeof(it->name));
      it->value = static_cast<int>(i);
      EXPECT_EQ(cvo_link(c, it), it);
      // The container took its own reference on linking, so from here on it is the only owner.
      cvo_ref(it, -1);
    }
    return c;
  }
  // Builds a throwaway item as the key, so it suits lookups with OBJ_POINTER and not with OBJ_KEY.
  // A found item comes with a reference the caller must drop.
  item *find(cvo_container *c, const char *name, int flags) {
    item key{};
    cvn_copy_string(key.name, name, sizeof(key.name));
    return static_cast<item *>(cvo_find(c, &key, flags));
  }
};

TEST_F(container_test, ObjectsAreZeroFilledAndDestroyedWithTheLastReference) {
  auto *it = static_cast<item *>(cvo_alloc(sizeof(item), item_destroy));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->name[0], '\0');
  EXPECT_EQ(it->value, 0);
  // cvo_ref returns the count as it was before the change, so the three calls give 1, 2 and 1
  // while the real count goes to 2, 1 and 0.
  EXPECT_EQ(cvo_ref(it, +1), 1);
  EXPECT_EQ(cvo_ref(it, -1), 2);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(cvo_ref(it, -1), 1);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(cvo_ref(nullptr, -1), -1);
}

TEST_F(container_test, FindByKeyRecordIgnoresCaseAndNineUnlinks) {
  cvo_container *c = make({"Alice", "bob", "Carol"});
  for (const char *probe : {"alice", "ALICE", "Alice"}) {
    item *found = find(c, probe, OBJ_POINTER);
    ASSERT_NE(found, nullptr) << probe;
    EXPECT_STREQ(found->name, "Alice");
    EXPECT_EQ(cvo_refcount(found), 2);  // the container's and ours
    cvo_ref(found, -1);
  }
  EXPECT_EQ(find(c, "dave", OBJ_POINTER), nullptr);

  item *taken = find(c, "BOB", OBJ_POINTER | OBJ_UNLINK);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(cvo_refcount(taken), 1);  // the container's reference became ours
  EXPECT_EQ(cvo_container_count(c), 2);
  EXPECT_EQ(find(c, "bob", OBJ_POINTER), nullptr);
  cvo_ref(taken, -1);
  EXPECT_EQ(destroyed, 1);
  cvo_ref(c, -1);
}

TEST_F(container_test, CallbackFlags) {
  // The values are 0 to 4, so three of the five match. Without OBJ_MULTIPLE the walk ends at the
  // first match and returns it; with OBJ_NODATA nothing is returned and there is no reference to
  // drop.
  struct flag_case {
    int flags;
    bool returns;   // a reference comes back
    int remaining;  // objects left linked
  } cases[] = {
      {0, true, 5},
      {OBJ_NODATA | OBJ_MULTIPLE, false, 5},
      {OBJ_NODATA | OBJ_MULTIPLE | OBJ_UNLINK, false, 2},  // values 0, 2, 4 unlinked
      {OBJ_UNLINK, true, 4},
  };
  for (const flag_case &fc : cases) {
    cvo_container *c = make({"a", "b", "c", "d", "e"});
    auto *got = static_cast<item *>(cvo_callback(c, fc.flags, even_value, nullptr));
    EXPECT_EQ(got != nullptr, fc.returns) << fc.flags;
    if (got) {
      EXPECT_EQ(got->value % 2, 0);
      cvo_ref(got, -1);
    }
    EXPECT_EQ(cvo_container_count(c), fc.remaining) << fc.flags;
    // Counts by walking as well, so that the kept count and the objects really linked are checked
    // against each other.
    int visited = 0;
    cvo_callback(c, OBJ_NODATA | OBJ_MULTIPLE, count_visit, &visited);
    EXPECT_EQ(visited, fc.remaining);
    cvo_ref(c, -1);
  }
}

TEST_F(container_test, NullCallbackMatchesEverythingAndStopEndsTheWalk) {
  cvo_container *c = make({"a", "b", "c"});
  auto *first = static_cast<item *>(cvo_callback(c, 0, nullptr, nullptr));
  ASSERT_NE(first, nullptr);
  cvo_ref(first, -1);
  // A null callback matches every object, so this empties the container. The reference to the
  // first one was dropped above, so all three are destroyed at once.
  cvo_callback(c, OBJ_NODATA | OBJ_MULTIPLE | OBJ_UNLINK, nullptr, nullptr);
  EXPECT_EQ(cvo_container_count(c), 0);
  EXPECT_EQ(destroyed, 3);

  cvo_ref(c, -1);
  c = make({"a", "b", "c"});
  int visited = 0;
  // Stops without matching: CMP_STOP alone ends the walk after one object, even though
  // OBJ_MULTIPLE is set.
  cvo_callback(
      c, OBJ_NODATA | OBJ_MULTIPLE,
      [](void *, void *arg, int) {
        ++*static_cast<int *>(arg);
        return static_cast<int>(CMP_STOP);
      },
      &visited);
  EXPECT_EQ(visited, 1);
  cvo_ref(c, -1);
}

TEST_F(container_test, ReleasingTheContainerReleasesEveryObject) {
  cvo_container *c = make({"a", "b", "c", "d"});
  item *kept = find(c, "c", OBJ_POINTER);
  ASSERT_NE(kept, nullptr);
  cvo_ref(c, -1);
  EXPECT_EQ(destroyed, 3);  // the one we hold survives
  EXPECT_STREQ(kept->name, "c");
  cvo_ref(kept, -1);
  EXPECT_EQ(destroyed, 4);
}

TEST_F(container_test, IteratorSkipsObjectsUnlinkedBeforeItReachesThem) {
  // One bucket keeps the order of links, so "the rest" is known.
  cvo_container *c = make({"a", "b", "c", "d"}, 1);
  cvo_iterator it = cvo_iterator_init(c, 0);
  auto *first = static_cast<item *>(cvo_iterator_next(&it));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "a");
  // Unlink the one being held and the next one.
  cvo_unlink(c, first);
  item *b = find(c, "b", OBJ_POINTER | OBJ_UNLINK);
  cvo_ref(b, -1);
  // The iterator's reference outlasts the unlink, so the name can still be read until the test
  // drops it.
  EXPECT_STREQ(first->name, "a");  // still valid for its holder
  std::vector<std::string> rest;
  while (auto *o = static_cast<item *>(cvo_iterator_next(&it))) {
    rest.push_back(o->name);
    cvo_ref(o, -1);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"c", "d"}));
  cvo_ref(first, -1);
  cvo_iterator_destroy(&it);
  // Item b went when its reference was dropped inside the walk and a went just above. The
  // container still holds c and d.
  EXPECT_EQ(destroyed, 2);
  cvo_ref(c, -1);
}

TEST_F(container_test, IteratorVisitsEveryObjectOnce) {
  std::vector<const char *> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  cvo_container *c = make(names, 3);
  cvo_iterator it = cvo_iterator_init(c, 0);
  std::vector<int> seen(names.size(), 0);
  while (auto *o = static_cast<item *>(cvo_iterator_next(&it))) {
    // Values equal the index in the list, so each slot counts the visits to one item. Both a
    // skipped and a repeated item would show.
    ++seen[static_cast<size_t>(o->value)];
    cvo_ref(o, -1);
  }
  // An iterator that has reached the end keeps returning null when asked again.
  EXPECT_EQ(cvo_iterator_next(&it), nullptr);
  cvo_iterator_destroy(&it);
  EXPECT_EQ(seen, std::vector<int>(names.size(), 1));
  cvo_ref(c, -1);
}

// A hash that gives every object the same value: each is still found, in a chain far longer than
// lookups usually meet.
TEST_F(container_test, ObjectsSharingOneHashAreAllFound) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("same" + std::to_string(i));
  std::vector<const char *> raw;
  for (const auto &n : names) raw.push_back(n.c_str());
  cvo_container *c = make(raw, 7, min_hash);
  for (int i = 0; i < 40; ++i) {
    item *found = find(c, raw[static_cast<size_t>(i)], OBJ_POINTER);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->value, i);
    cvo_ref(found, -1);
  }
  cvo_ref(c, -1);
}

TEST_F(container_test, NegativeHashStaysInRange) {
  cvo_container *c = make({"x", "y"}, 7, min_hash);
  item *y = find(c, "Y", OBJ_POINTER);
  ASSERT_NE(y, nullptr);
  // The container's own reference keeps the item alive, so the pointer may still be passed to the
  // unlink below.
  cvo_ref(y, -1);
  cvo_unlink(c, y);
  EXPECT_EQ(cvo_container_count(c), 1);
  cvo_ref(c, -1);
}

// A container asked for a few buckets and filled far beyond them: every lookup by record or by
// bare key still finds its object, walks keep the order of the requested buckets (bucket by
// bucket, each in link order), and unlinking during a walk and an iteration still works.
TEST_F(container_test, FillingFarBeyondTheBucketsKeepsLookupsAndWalkOrder) {
  constexpr unsigned kBuckets = 7;
  constexpr int kItems = 5000;
  std::vector<std::string> names;
  for (int i = 0; i < kItems; ++i) names.push_back("n" + std::to_string(i));
  std::vector<const char *> raw;
  for (const auto &n : names) raw.push_back(n.c_str());
  cvo_container *c = make(raw, kBuckets);

  std::vector<int> expected;
  // Works out the expected walk independently: the requested buckets in turn and link order within
  // each. The hash is made unsigned before the remainder is taken, so negative values also land in
  // 0 to 6.
  for (unsigned b = 0; b < kBuckets; ++b)
    for (int i = 0; i < kItems; ++i) {
      item probe{};
      cvn_copy_string(probe.name, raw[static_cast<size_t>(i)], sizeof(probe.name));
      if (static_cast<uint32_t>(name_hash(&probe, OBJ_POINTER)) % kBuckets == b) expected.push_back(i);
    }
  std::vector<int> walked;
  cvo_iterator it = cvo_iterator_init(c, 0);
  while (auto *o = static_cast<item *>(cvo_iterator_next(&it))) {
    walked.push_back(o->value);
    if (o->value % 3 == 0) cvo_unlink(c, o);  // the held object, unlinked mid-iteration
    cvo_ref(o, -1);
  }
  cvo_iterator_destroy(&it);
  EXPECT_EQ(walked, expected);
  // Multiples of 3 from 0 to 4999 number (5000 + 2) / 3 = 1667, which leaves 3333 linked.
  EXPECT_EQ(cvo_container_count(c), kItems - (kItems + 2) / 3);

  for (int i = 0; i < kItems; ++i) {
    item *by_record = find(c, raw[static_cast<size_t>(i)], OBJ_POINTER);
    auto *by_key = static_cast<item *>(cvo_find(c, const_cast<char *>(raw[static_cast<size_t>(i)]), OBJ_KEY));
    EXPECT_EQ(by_record != nullptr, i % 3 != 0) << i;
    // Both kinds of lookup must give the same object, or null for an item that was unlinked. Each
    // returns its own reference, so both are dropped.
    EXPECT_EQ(by_key, by_record) << i;
    if (by_record) cvo_ref(by_record, -1);
    if (by_key) cvo_ref(by_key, -1);
  }

  // A walk that unlinks what it visits and links new objects as it goes.
  int linked_during = 0;
  // The callback is a plain function pointer and its lambda can capture nothing, so the container
  // and the counter travel in this struct.
  struct walk_arg {
    cvo_container *c;
    int *linked;
  } arg{c, &linked_during};
  cvo_callback(
      c, OBJ_NODATA | OBJ_MULTIPLE | OBJ_UNLINK,
      [](void *, void *a, int) {
        auto *wa = static_cast<walk_arg *>(a);
        // The limit keeps the walk finite. If it reaches the objects it links, each visit could
        // otherwise add another one to visit.
        if (*wa->linked < 2000) {
          auto *fresh = static_cast<item *>(cvo_alloc(sizeof(item), item_destroy));
          snprintf(fresh->name, sizeof(fresh->name), "fresh%d", (*wa->linked)++);
          cvo_link(wa->c, fresh);
          cvo_ref(fresh, -1);
        }
        return static_cast<int>(CMP_MATCH);
      },
      &arg);
  EXPECT_EQ(linked_during, 2000);
  int left = cvo_container_count(c);
  EXPECT_LE(left, 2000);  // objects linked during a walk may or may not be visited
  int found = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string key = "fresh" + std::to_string(i);
    if (item *f = find(c, key.c_str(), OBJ_POINTER)) {
      ++found;
      cvo_ref(f, -1);
    }
  }
  // Whatever the walk left must be fresh objects, since the 3333 older ones were all there to be
  // matched and unlinked.
  EXPECT_EQ(found, left);
  cvo_ref(c, -1);
  // Every object ever made, 5000 at first and 2000 during the walk, is destroyed exactly once when
  // the container goes.
  EXPECT_EQ(destroyed, kItems + 2000);
}

}  // namespace
