// A phone's presence options and its current presence, which lives in the host presence provider
// of the phone's primary line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "corvane/presence.h"
#include "phone_user.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

namespace {

// The room of the stored presence "state,subtype,message", terminator included.
constexpr size_t PRESENCE_VALUE_SIZE = 512;
// The options a user may add to a phone, besides those it is created with.
constexpr int MAX_ADDED_OPTIONS = 64;

const char *state_text(int32_t state) { return cvn_presence_state2str(static_cast<cvn_presence_state_code>(state)); }

// Whether an option could be chosen and then recognised in the stored presence: a subtype with a
// comma would come back cut at it, and one too long for the stored value would come back cut at
// its end (the message, written last, is what a full value loses).
bool subtype_acceptable(int32_t state, const char *subtype) {
  if (!subtype) return true;
  if (strchr(subtype, ',')) return false;
  const char *name = state_text(state);
  return strlen(name ? name : "") + strlen(subtype) + 2 < PRESENCE_VALUE_SIZE;
}

int count_added_cb(void *obj, void *arg, int) {
  if (!static_cast<phone_presence_option *>(obj)->builtin) ++*static_cast<int *>(arg);
  return 0;
}

// The options of the phone that a user added; the caller holds the phone.
int added_options(phone_user *user) {
  int count = 0;
  cvo_callback(user->presence_container, OBJ_NODATA | OBJ_MULTIPLE, count_added_cb, &count);
  return count;
}

// Looks up by a stack key with only the id filled in, which is enough because the hash and compare
// callbacks read nothing else. The result carries a reference, which callers here hand to a
// phone_ref.
phone_presence_option *option_find(phone_user *user, int32_t id) {
  phone_presence_option key{};
  key.id = id;
  return static_cast<phone_presence_option *>(cvo_find(user->presence_container, &key, OBJ_POINTER));
}

// A new unlinked option; its subtype is a heap copy (none when the copy cannot be had, logged).
phone_presence_option *option_alloc(int32_t id, int32_t state, int32_t builtin, const char *subtype,
                                    const char *caller) {
  // The object owns its subtype copy, which the destroy callback frees along with it.
  auto *o =
      static_cast<phone_presence_option *>(cvo_alloc(sizeof(phone_presence_option), phone_presence_option_destroy_cb));
  if (!o) return nullptr;
  o->id = id;
  o->state = state;
  o->builtin = builtin;
  if (subtype) {
    o->subtype = strdup(subtype);
    if (!o->subtype) cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, caller, __LINE__, __FILE__);
  }
  return o;
}

bool texts_empty(const char *s) { return !s || !*s; }

// Null and "" count as the same subtype; otherwise the comparison is exact, so "Lunch" does not
// match "lunch".
bool subtypes_match(const char *a, const char *b) {
  if (texts_empty(a) && texts_empty(b)) return true;
  return !texts_empty(a) && !texts_empty(b) && !strcmp(a, b);
}

// Lets a unique_ptr own the C strings returned by the presence provider, which are released with
// free.
struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

}  // namespace

// The id is its own hash. It must depend on the id alone, or lookups with a key object would miss.
int phone_presence_option_hash_cb(const void *obj, int) { return static_cast<const phone_presence_option *>(obj)->id; }

int phone_presence_option_cmp_cb(void *obj, void *arg, int) {
  return static_cast<phone_presence_option *>(obj)->id == static_cast<phone_presence_option *>(arg)->id
             ? CMP_MATCH | CMP_STOP
             : 0;
}

// Runs when the last reference goes, so an option removed from the phone stays readable for
// whoever still holds it.
void phone_presence_option_destroy_cb(void *obj) {
  auto *o = static_cast<phone_presence_option *>(obj);
  free(o->subtype);
  o->subtype = nullptr;
}

int32_t phone_presence_option_add(phone_user *user, int32_t state, int32_t builtin, const char *subtype) {
  if (!subtype_acceptable(state, subtype)) return -1;
  phone_object_lock lock(user);
  if (!builtin && added_options(user) >= MAX_ADDED_OPTIONS) return -1;
  // n options cannot fill n + 1 ids, so the walk always ends on a free one.
  int n = cvo_container_count(user->presence_container);
  int32_t id = 1;
  for (; id <= n + 1; ++id) {
    phone_ref<phone_presence_option> taken(option_find(user, id));
    if (!taken) break;
  }
  phone_ref<phone_presence_option> o(option_alloc(id, state, builtin, subtype, __func__));
  if (!o || !cvo_link(user->presence_container, o.get())) return -1;
  return id;
}

int phone_presence_option_update(phone_user *user, int32_t id, int32_t state, int32_t builtin, const char *subtype) {
  if (!subtype_acceptable(state, subtype)) return -1;
  phone_object_lock lock(user);
  phone_ref<phone_presence_option> old(option_find(user, id));
  if (!old || old->builtin != builtin) return -1;
  phone_ref<phone_presence_option> o(option_alloc(id, state, old->builtin, subtype, __func__));
  if (!o) return -1;
  // The old option stays until the new one is in, so a failed link loses nothing.
  if (!cvo_link(user->presence_container, o.get())) return -1;
  cvo_unlink(user->presence_container, old.get());
  return 0;
}

// Finds and unlinks in one call; the reference it returns is dropped on return.
int phone_presence_option_remove(phone_user *user, int32_t id) {
  phone_object_lock lock(user);
  phone_presence_option key{};
  key.id = id;
  phone_ref<phone_presence_option> o(
      static_cast<phone_presence_option *>(cvo_find(user->presence_container, &key, OBJ_POINTER | OBJ_UNLINK)));
  return o ? 0 : -1;
}

int phone_presence_update(phone_user *user, int32_t id, const char *message) {
  phone_object_lock lock(user);
  phone_ref<phone_presence_option> o(option_find(user, id));
  if (!o || !user->lines[0].name[0]) return -1;
  char var[512];
  snprintf(var, sizeof(var), PHONE_PRESENCE_VAR_FMT, user->lines[0].name);
  char value[PRESENCE_VALUE_SIZE];
  phone_format_text(value, sizeof(value), PHONE_PRESENCE_VALUE_FMT, state_text(o->state), o->subtype ? o->subtype : "",
                    message ? message : "");
  cvn_setvar_helper(nullptr, var, value);
  return 0;
}

// Maps the provider's state and subtype back to one of the phone's options. The caller owns both
// results: the option is given back with phone_presence_option_unref, the message with free. When
// no option matches, the result is null but the message is still delivered.
phone_presence_option *phone_presence_get_current(phone_user *user, char **message_out) {
  phone_object_lock lock(user);
  if (!user->lines[0].name[0]) {
    *message_out = nullptr;
    return nullptr;
  }
  char provider[1024];
  snprintf(provider, sizeof(provider), PHONE_PRESENCE_PROVIDER_FMT, user->lines[0].name);
  char *subtype_raw = nullptr;
  char *message_raw = nullptr;
  int state = cvn_presence_state(provider, &subtype_raw, &message_raw);
  // Owned from here on, so the early return below frees both texts; only the message is released
  // to the caller at the end.
  heap_text subtype(subtype_raw);
  heap_text message(message_raw);

  // Creating the iterator locks the phone again while this function holds it, so the phone lock
  // has to be re-entrant.
  std::unique_ptr<phone_presence_option_iterator, int (*)(phone_presence_option_iterator *)> it(
      phone_presence_option_iterator_get(user), phone_presence_option_iterator_destroy);
  if (!it) return nullptr;
  phone_presence_option *match = nullptr;
  while (phone_presence_option *o = phone_presence_option_iterator_next(it.get())) {
    if (o->state == state && subtypes_match(o->subtype, subtype.get())) {
      // The iterator's reference passes to the caller with the match, so it is not dropped here.
      // If several options fit, the first in container order wins.
      match = o;
      break;
    }
    phone_presence_option_unref(o);
  }
  *message_out = message.release();
  return match;
}

// The phone lock covers only the setup, not the walk that follows. The caller ends the walk with
// phone_presence_option_iterator_destroy.
phone_presence_option_iterator *phone_presence_option_iterator_get(phone_user *user) {
  phone_object_lock lock(user);
  auto *it = static_cast<phone_presence_option_iterator *>(malloc(sizeof(phone_presence_option_iterator)));
  if (!it) {
    cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, __func__, __LINE__, __FILE__);
    return nullptr;
  }
  *it = cvo_iterator_init(user->presence_container, 0);
  return it;
}

// Each option comes with a reference that the caller must drop; null ends the walk.
phone_presence_option *phone_presence_option_iterator_next(phone_presence_option_iterator *it) {
  return static_cast<phone_presence_option *>(cvo_iterator_next(it));
}

int phone_presence_option_iterator_destroy(phone_presence_option_iterator *it) {
  if (!it) return 0;
  // Must come before free, as it still works on the iterator's memory.
  cvo_iterator_destroy(it);
  free(it);
  return 0;
}

// Drops one reference, and the last one destroys the option; null is accepted.
int phone_presence_option_unref(phone_presence_option *option) {
  if (option) cvo_ref(option, -1);
  return 0;
}
