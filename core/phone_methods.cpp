// The two method registries, one per request format, keyed by method name without regard to case.
#include "phone_hash.h"
#include "phone_methods.h"

#include <cstdint>
#include <strings.h>

#include "corvane/object.h"

struct cvo_container *phone_methods_xml = nullptr;
struct cvo_container *phone_methods_json = nullptr;

namespace {

constexpr unsigned PHONE_METHOD_BUCKETS = 257;

// A record of a registry: its name is the key.
struct phone_method_key {
  char *name;
};

int phone_method_hash_cb(const void *obj, int) {
  const char *name = static_cast<const phone_method_key *>(obj)->name;
  return phone_hash_positive(phone_hash(name, PHONE_HASH_KEY_NOCASE));
}

int phone_method_cmp_cb(void *obj, void *arg, int) {
  const char *a = static_cast<phone_method_key *>(obj)->name;
  const char *b = static_cast<phone_method_key *>(arg)->name;
  return a && b && !strcasecmp(a, b) ? CMP_MATCH | CMP_STOP : 0;
}

int create(struct cvo_container **registry) {
  *registry = cvo_container_alloc(PHONE_METHOD_BUCKETS, phone_method_hash_cb, phone_method_cmp_cb);
  return *registry ? 0 : -1;
}

void release(struct cvo_container **registry) {
  if (*registry) cvo_ref(*registry, -1);
  *registry = nullptr;
}

}  // namespace

int phone_methods_create_xml(void) { return create(&phone_methods_xml); }
int phone_methods_create_json(void) { return create(&phone_methods_json); }

void phone_methods_release(void) {
  release(&phone_methods_xml);
  release(&phone_methods_json);
}
