// The phone and line records: creation, destruction, the name-keyed containers (private to this
// file: every link and unlink goes through the two pairs of functions below, which also enter and
// take out the objects of the token indexes), the lookups through which every other part of the
// module reaches phones and lines, and the writes of the fields those indexes follow.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/pbx.h"
#include "corvane/presence.h"
#include "phone_container_walk.h"
#include "phone_hash.h"
#include "phone_user_config.h"
#include "phone_user_index.h"
#include "phone_user_store.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

namespace {

cvo_container *phone_user_container;
cvo_container *phone_line_container;

// The built-in presence options of every new phone, in the order that gives them ids 1 to 6.
constexpr int32_t builtin_presence_states[] = {
    CVN_PRESENCE_AVAILABLE, CVN_PRESENCE_UNAVAILABLE, CVN_PRESENCE_AWAY,
    CVN_PRESENCE_XA,        CVN_PRESENCE_CHAT,        CVN_PRESENCE_DND,
};

constexpr size_t STRING_POOL_SIZE = 512;

// A zero-filled record whose name holds the wanted key cut to 127 characters.
template <typename T>
void key_init(T &key, const char *name) {
  memset(&key, 0, sizeof(key));
  phone_copy_text(key.name, name, sizeof(key.name));
}

// T needs a name array, since the key is a whole T compared through the container's callbacks. A
// null container, as before start-up, and a null or empty name give null without a search. The
// key's name is cut to the same size as a stored name, so an overlong name still finds the record
// created from it.
template <typename T>
T *find_by_name(struct cvo_container *c, const char *name) {
  if (!c || !name || !*name) return nullptr;
  T key;
  key_init(key, name);
  return static_cast<T *>(cvo_find(c, &key, OBJ_POINTER));
}

// Gives a new internal line a presence of its own unless its provider already has one.
void line_initial_presence(const char *name) {
  char provider[1024];
  snprintf(provider, sizeof(provider), PHONE_PRESENCE_PROVIDER_FMT, name);
  char *subtype = nullptr;
  char *message = nullptr;
  int state = cvn_presence_state(provider, &subtype, &message);
  // The two strings are the caller's to free whatever the state; they start null, so freeing them
  // is harmless when the provider set neither.
  free(subtype);
  free(message);
  // Zero and negative results both go on to the write; a positive state is an existing presence,
  // which must survive the line being created again.
  if (state > 0) return;
  char var[1024];
  snprintf(var, sizeof(var), PHONE_PRESENCE_VAR_FMT, name);
  cvn_setvar_helper(nullptr, var, PHONE_PRESENCE_INITIAL_VALUE);
}

// Writes outside a configuration run re-index at once; a run re-indexes what it changed itself.
void reindex_outside_run(phone_user *u) {
  if (!phone_config_run_in_progress()) phone_user_index_update(u);
}

}  // namespace

namespace {

void contact_list_free(phone_contact *c) {
  while (c) {
    phone_contact *next = c->next;
    free(c);
    c = next;
  }
}

}  // namespace

void phone_user_contacts_free(phone_user *user) {
  contact_list_free(user->contact_head);
  user->contact_head = user->contact_tail = nullptr;
}

// Moves the active contacts to the front of the spare list without freeing them, so that
// add_contact can reuse the records. With active A, B and spare C, the spare list becomes A, B, C
// and the active list is empty. With no active contacts the spare list stays as it was.
void phone_user_contacts_release(phone_user *user) {
  if (user->contact_tail) {
    user->contact_tail->next = user->contact_spare;
    user->contact_spare = user->contact_head;
  }
  user->contact_head = user->contact_tail = nullptr;
}

void phone_user_contacts_spare_free(phone_user *user) {
  contact_list_free(user->contact_spare);
  user->contact_spare = nullptr;
}

// The hash has to ignore case because the compare callbacks do: "Desk1" and "desk1" must fall in
// the same bucket, or the lookup would miss the record.
int32_t phone_name_hash(const char *name) { return phone_hash_positive(phone_hash(name, PHONE_HASH_NAME_NOCASE)); }

int phone_user_hash_cb(const void *obj, int) { return phone_name_hash(static_cast<const phone_user *>(obj)->name); }
int phone_line_hash_cb(const void *obj, int) { return phone_name_hash(static_cast<const phone_line *>(obj)->name); }

// Here arg is a whole phone record, as find_by_name passes, not a bare string.
int phone_user_cmp_cb(void *obj, void *arg, int) {
  return strcasecmp(static_cast<phone_user *>(obj)->name, static_cast<phone_user *>(arg)->name) ? 0
                                                                                                : CMP_MATCH | CMP_STOP;
}

int phone_line_cmp_cb(void *obj, void *arg, int) {
  return strcasecmp(static_cast<phone_line *>(obj)->name, static_cast<phone_line *>(arg)->name) ? 0
                                                                                                : CMP_MATCH | CMP_STOP;
}

// Runs when the last reference goes, also for a record that phone_user_create gave up halfway,
// hence the null test on the presence container. Both contact lists are freed, since a record sits
// in one or the other.
void phone_user_destroy_cb(void *obj) {
  phone_user *u = static_cast<phone_user *>(obj);
  cvn_string_field_free_memory(u);
  phone_user_contacts_free(u);
  phone_user_contacts_spare_free(u);
  if (u->presence_container) cvo_ref(u->presence_container, -1);
  u->presence_container = nullptr;
}

void phone_line_destroy_cb(void *obj) { cvn_string_field_free_memory(static_cast<phone_line *>(obj)); }

phone_user *phone_user_create(const char *name) {
  phone_ref<phone_user> u(
      static_cast<phone_user_record *>(cvo_alloc(sizeof(phone_user_record), phone_user_destroy_cb)));
  if (!u) return nullptr;
  if (cvn_string_field_init(u.get(), STRING_POOL_SIZE)) return nullptr;
  u->presence_container =
      cvo_container_alloc(PHONE_PRESENCE_BUCKETS, phone_presence_option_hash_cb, phone_presence_option_cmp_cb);
  if (!u->presence_container) return nullptr;
  phone_copy_text(u->name, name ? name : "", sizeof(u->name));
  for (int32_t state : builtin_presence_states) phone_presence_option_add(u.get(), state, 1, nullptr);
  return u.release();
}

phone_line *phone_line_create(const char *name, int external) {
  phone_ref<phone_line> l(
      static_cast<phone_line_record *>(cvo_alloc(sizeof(phone_line_record), phone_line_destroy_cb)));
  if (!l) return nullptr;
  if (cvn_string_field_init(l.get(), STRING_POOL_SIZE)) return nullptr;
  phone_copy_text(l->name, name ? name : "", sizeof(l->name));
  if (external & 1) {
    l->flags |= LINE_FLAG_EXTERNAL;
  } else {
    line_initial_presence(l->name);
  }
  return l.release();
}

phone_user *phone_user_find(const char *name) { return find_by_name<phone_user>(phone_user_container, name); }

phone_line *phone_line_find(const char *name) { return find_by_name<phone_line>(phone_line_container, name); }

phone_user *phone_user_find_w_mac(const char *name, const char *mac) {
  if (!name || !*name || !mac || !*mac) return nullptr;
  phone_ref<phone_user> u(phone_user_find(name));
  if (!u) return nullptr;
  phone_object_lock lock(u.get());
  // On a match, release hands the reference to the caller. Otherwise the lock, declared after the
  // reference, is destroyed first, so the phone is unlocked before its reference is dropped.
  return strcasecmp(u->mac, mac) ? nullptr : u.release();
}

phone_user *phone_user_find_authenticated(const char *name, const char *pin) {
  phone_ref<phone_user> u(phone_user_find(name));
  if (!u) return nullptr;
  phone_object_lock lock(u.get());
  // A null pin compares as an empty one, and case matters. The variant that also takes a MAC
  // address refuses an empty pin outright.
  return strcmp(u->pin, pin ? pin : "") ? nullptr : u.release();
}

phone_user *phone_user_find_authenticated_w_mac(const char *name, const char *pin, const char *mac) {
  if (!name || !*name || !pin || !*pin || !mac || !*mac) return nullptr;
  phone_ref<phone_user> u(phone_user_find(name));
  if (!u) return nullptr;
  phone_object_lock lock(u.get());
  return (strcmp(u->pin, pin) || strcasecmp(u->mac, mac)) ? nullptr : u.release();
}

phone_line *phone_user_get_primary_line(phone_user *user) {
  char name[PHONE_NAME_SIZE] = "";
  {
    phone_object_lock lock(user);
    phone_copy_text(name, user->lines[0].name, sizeof(name));
  }
  return phone_line_find(name);
}

int phone_user_has_line(phone_user *user, const char *line_name) {
  if (!line_name) return 0;
  phone_object_lock lock(user);
  for (const phone_user_line_slot &slot : user->lines) {
    // Slots fill from the front, so the first empty one ends the list. This test comes before the
    // comparison, so an empty line_name matches nothing.
    if (!slot.name[0]) break;
    if (!strcasecmp(slot.name, line_name)) return 1;
  }
  return 0;
}

int phone_user_get_primary_line_name(phone_user *user, char *out, int size) {
  phone_object_lock lock(user);
  if (user->lines[0].name[0] && size > 0) phone_copy_text(out, user->lines[0].name, static_cast<size_t>(size));
  return 0;
}

int phone_user_set_primary_line_name(phone_user *user, const char *name) {
  phone_object_lock lock(user);
  // Zero-filled, as every slot write is, so that a shorter name leaves no bytes of the longer one.
  memset(user->lines[0].name, 0, sizeof(user->lines[0].name));
  phone_copy_text(user->lines[0].name, name ? name : "", sizeof(user->lines[0].name));
  phone_user_record *r = phone_user_record_of(user);
  if (r->lines_used < 1) r->lines_used = 1;
  reindex_outside_run(user);
  return 0;
}

size_t phone_user_slots_used(const phone_user *u) { return static_cast<const phone_user_record *>(u)->lines_used; }

void phone_user_slots_clear(phone_user *u) {
  phone_user_record *r = phone_user_record_of(u);
  const bool had_lines = r->lines_used > 0;
  memset(u->lines, 0, sizeof(u->lines[0]) * r->lines_used);
  r->lines_used = 0;
  if (had_lines) reindex_outside_run(u);
}

bool phone_user_slot_append(phone_user *u, const char *name, uint32_t flags) {
  phone_user_record *r = phone_user_record_of(u);
  for (int i = 0; i < PHONE_USER_LINE_SLOTS; ++i) {
    phone_user_line_slot &slot = u->lines[i];
    if (slot.name[0]) continue;
    // A free slot is all zero bytes, so the copy leaves zeros after the name.
    phone_copy_text(slot.name, name, sizeof(slot.name));
    slot.flags = flags;
    if (r->lines_used < i + 1) r->lines_used = static_cast<uint8_t>(i + 1);
    if (i == 0) reindex_outside_run(u);
    return true;
  }
  return false;
}

void phone_user_mac_write(phone_user *u, const char *value) {
  cvn_string_field_set(u, mac, value);
  reindex_outside_run(u);
}

void phone_user_last_uri_write(phone_user *u, const char *value) {
  cvn_string_field_set(u, last_uri, value);
  phone_user_index_update(u);
}

void phone_line_exten_write(phone_line *l, const char *value) {
  cvn_string_field_set(l, exten, value);
  if (!phone_config_run_in_progress()) phone_line_index_update(l);
}

void phone_line_mailbox_write(phone_line *l, const char *mailbox) {
  phone_line_record *r = phone_line_record_of(l);
  const uint32_t run = phone_config_run_in_progress();
  if (run && r->mailbox_run != run) {
    __cvn_string_field_set(&l->__field_pool, &r->mailbox_before_run, l->mailbox);
    r->mailbox_run = run;
  }
  __cvn_string_field_set(&l->__field_pool, &l->mailbox, mailbox);
}

const char *phone_line_mailbox_read(phone_line *l) {
  phone_line_record *r = phone_line_record_of(l);
  const uint32_t run = phone_config_run_in_progress();
  if (run && r->mailbox_run == run) return r->mailbox_before_run ? r->mailbox_before_run : "";
  return l->mailbox;
}

int phone_mailbox_by_line(const char *line_name, char *out, int size) {
  phone_ref<phone_line> l(phone_line_find(line_name));
  if (!l) return -1;
  phone_object_lock lock(l.get());
  const char *mailbox = phone_line_mailbox_read(l.get());
  if (!mailbox[0]) return -1;
  if (size > 0) phone_copy_text(out, mailbox, static_cast<size_t>(size));
  return 0;
}

int phone_line_set_mailbox(const char *line_name, const char *mailbox, int32_t priority) {
  phone_ref<phone_line> l(phone_line_find(line_name));
  if (!l) return -1;
  phone_object_lock lock(l.get());
  if (priority >= l->mailbox_priority) {
    phone_line_mailbox_write(l.get(), mailbox);
    l->mailbox_priority = priority;
  }
  return 0;
}

int phone_user_unref(phone_user *user) {
  if (user) cvo_ref(user, -1);
  return 0;
}

int phone_object_unref(void *obj) {
  if (obj) cvo_ref(obj, -1);
  return 0;
}

int phone_user_store_create(void) {
  phone_user_container = cvo_container_alloc(PHONE_CONTAINER_BUCKETS, phone_user_hash_cb, phone_user_cmp_cb);
  phone_line_container = cvo_container_alloc(PHONE_CONTAINER_BUCKETS, phone_line_hash_cb, phone_line_cmp_cb);
  if (phone_user_container && phone_line_container) return 0;
  phone_user_store_release();
  return -1;
}

void phone_user_store_release(void) {
  // The indexes hold the linked objects without references of their own: they let go first.
  for (phone_container_walk<phone_user> walk = phone_user_walk(); phone_ref<phone_user> u = walk.next();)
    phone_user_index_remove(u.get());
  for (phone_container_walk<phone_line> walk = phone_line_walk(); phone_ref<phone_line> l = walk.next();)
    phone_line_index_remove(l.get());
  if (phone_user_container) cvo_ref(phone_user_container, -1);
  if (phone_line_container) cvo_ref(phone_line_container, -1);
  phone_user_container = nullptr;
  phone_line_container = nullptr;
}

bool phone_user_store_ready(void) { return phone_user_container && phone_line_container; }

phone_container_walk<phone_user> phone_user_walk(void) {
  return phone_container_walk<phone_user>(phone_user_container);
}
phone_container_walk<phone_line> phone_line_walk(void) {
  return phone_container_walk<phone_line>(phone_line_container);
}

int phone_user_count(void) { return phone_user_container ? cvo_container_count(phone_user_container) : 0; }
int phone_line_count(void) { return phone_line_container ? cvo_container_count(phone_line_container) : 0; }

void *phone_user_search(int flags, cvo_callback_fn *cb, void *arg) {
  if (!phone_user_container) return nullptr;
  return cvo_callback(phone_user_container, flags & ~OBJ_UNLINK, cb, arg);
}

// Names are unique among linked objects because each link first looks the name up, and both steps
// happen under users_cfg_lock, as every unlink does: a run's lookups rely on it.
bool phone_user_link(phone_user *u) {
  phone_scoped_lock guard(&users_cfg_lock);
  if (!phone_user_container || phone_ref<phone_user>(phone_user_find(u->name))) return false;
  if (!cvo_link(phone_user_container, u)) return false;
  phone_user_record_of(u)->linked = true;
  phone_user_index_add(u);
  return true;
}

bool phone_line_link(phone_line *l) {
  phone_scoped_lock guard(&users_cfg_lock);
  if (!phone_line_container || phone_ref<phone_line>(phone_line_find(l->name))) return false;
  if (!cvo_link(phone_line_container, l)) return false;
  phone_line_record_of(l)->linked = true;
  phone_line_index_add(l);
  return true;
}

bool phone_user_unlink(phone_user *u) {
  phone_scoped_lock guard(&users_cfg_lock);
  phone_user_record *r = phone_user_record_of(u);
  if (!r->linked) return false;
  r->linked = false;
  phone_user_index_remove(u);
  cvo_unlink(phone_user_container, u);
  return true;
}

bool phone_line_unlink(phone_line *l) {
  phone_scoped_lock guard(&users_cfg_lock);
  phone_line_record *r = phone_line_record_of(l);
  if (!r->linked) return false;
  r->linked = false;
  phone_line_index_remove(l);
  cvo_unlink(phone_line_container, l);
  return true;
}
