#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "corvane/object.h"
#include "corvane/strings.h"

namespace {

struct item {
  char name[128];
  int value;
};

int destroyed = 0;
void item_destroy(void *) {
  ++destroyed;
}

int name_hash(const void *obj, int) {
  uint32_t h = 2166136261u;
  for (const char *p = static_cast<const item *>(obj)->name; *p; ++p)
    h = (h ^ static_cast<uint32_t>(tolower(static_cast<unsigned char>(*p)))) * 16777619u;
  return static_cast<int>(h);
}

int name_cmp(void *obj, void *arg, int flags) {
  const char *key = (flags & OBJ_POINTER) ? static_cast<item *>(arg)->name : static_cast<const char *>(arg);
  return strcasecmp(static_cast<item *>(obj)->name, key) == 0 ? (CMP_MATCH | CMP_STOP) : 0;
}

int min_hash(const void *, int) {
  return INT_MIN;
}

int even_value(void *obj, void *, int) {
  return static_cast<item *>(obj)->value % 2 == 0 ? CMP_MATCH : 0;
}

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
      cvo_ref(it, -1);
    }
    return c;
  }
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
  cvo_callback(c, OBJ_NODATA | OBJ_MULTIPLE | OBJ_UNLINK, nullptr, nullptr);
  EXPECT_EQ(cvo_container_count(c), 0);
  EXPECT_EQ(destroyed, 3);

  cvo_ref(c, -1);
  c = make({"a", "b", "c"});
  int visited = 0;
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
  EXPECT_STREQ(first->name, "a");  // still valid for its holder
  std::vector<std::string> rest;
  while (auto *o = static_cast<item *>(cvo_iterator_next(&it))) {
    rest.push_back(o->name);
    cvo_ref(o, -1);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"c", "d"}));
  cvo_ref(first, -1);
  cvo_iterator_destroy(&it);
  EXPECT_EQ(destroyed, 2);
  cvo_ref(c, -1);
}

TEST_F(container_test, IteratorVisitsEveryObjectOnce) {
  std::vector<const char *> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  cvo_container *c = make(names, 3);
  cvo_iterator it = cvo_iterator_init(c, 0);
  std::vector<int> seen(names.size(), 0);
  while (auto *o = static_cast<item *>(cvo_iterator_next(&it))) {
    ++seen[static_cast<size_t>(o->value)];
    cvo_ref(o, -1);
  }
  EXPECT_EQ(cvo_iterator_next(&it), nullptr);
  cvo_iterator_destroy(&it);
  EXPECT_EQ(seen, std::vector<int>(names.size(), 1));
  cvo_ref(c, -1);
}

TEST_F(container_test, NegativeHashStaysInRange) {
  cvo_container *c = make({"x", "y"}, 7, min_hash);
  item *y = find(c, "Y", OBJ_POINTER);
  ASSERT_NE(y, nullptr);
  cvo_ref(y, -1);
  cvo_unlink(c, y);
  EXPECT_EQ(cvo_container_count(c), 1);
  cvo_ref(c, -1);
}

}  // namespace
