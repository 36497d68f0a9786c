// The indexes of the linked phones and lines that token requests ask (phone_user_index.h).
//
// Each linked phone and line has an entry, reached from its record, that holds the keys it is
// indexed under. An entry's keys are written with both the object's lock and the index lock held,
// so either lock is enough to read them; the maps are read and written under the index lock alone.
// The objects of the entries in the maps are linked, and the container holds a reference to each
// of them, so a query may take a new reference to one under the index lock.
#include "phone_user_index.h"

#include <ctype.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "phone_user_store.h"
#include "phone_utils.h"
#include "scoped_lock.h"

struct phone_user_index_entry {
  phone_user *user;
  // The phone's place in a walk of the container: bucket by bucket, each bucket in link order.
  uint32_t bucket;
  uint64_t link_number;
  // What the phone is indexed under ("" for nothing): its primary line's name and its MAC
  // address folded, its last response URI as it stands.
  std::string primary;
  std::string mac;
  std::string uri;
};

struct phone_line_index_entry {
  phone_line *line;
  std::string name;   // folded; a line's name never changes
  std::string exten;  // folded, as indexed ("" for nothing)
};

namespace {

PHONE_MUTEX_DEFINE_STATIC(index_lock);

struct walk_order {
  bool operator()(const phone_user_index_entry *a, const phone_user_index_entry *b) const {
    return a->bucket != b->bucket ? a->bucket < b->bucket : a->link_number < b->link_number;
  }
};
using phones_in_walk_order = std::set<phone_user_index_entry *, walk_order>;
using phone_index = std::unordered_map<std::string, phones_in_walk_order>;

phone_index by_primary PHONE_GUARDED_BY(index_lock);
phone_index by_mac PHONE_GUARDED_BY(index_lock);
phone_index by_uri PHONE_GUARDED_BY(index_lock);
std::unordered_map<std::string, std::vector<phone_line_index_entry *>> lines_by_exten PHONE_GUARDED_BY(index_lock);
uint64_t links PHONE_GUARDED_BY(index_lock);

const char *text_or_empty(const char *s) { return s ? s : ""; }

// Two texts are equal ignoring case, as strcasecmp compares them, exactly when their folded forms
// are equal byte for byte.
std::string folded(const char *text) {
  std::string key(text_or_empty(text));
  for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

bool is_folded_form_of(const std::string &key, const char *text) {
  text = text_or_empty(text);
  for (char k : key) {
    if (!*text || k != static_cast<char>(tolower(static_cast<unsigned char>(*text)))) return false;
    ++text;
  }
  return !*text;
}

void enter(phone_index &index, const std::string &key, phone_user_index_entry *e) PHONE_REQUIRES(index_lock) {
  if (!key.empty()) index[key].insert(e);
}

void leave(phone_index &index, const std::string &key, phone_user_index_entry *e) PHONE_REQUIRES(index_lock) {
  if (key.empty()) return;
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(e);
  if (it->second.empty()) index.erase(it);
}

void move(phone_index &index, std::string &key, std::string now, phone_user_index_entry *e) PHONE_REQUIRES(index_lock) {
  leave(index, key, e);
  key = std::move(now);
  enter(index, key, e);
}

void enter_line(phone_line_index_entry *e) PHONE_REQUIRES(index_lock) {
  if (!e->exten.empty()) lines_by_exten[e->exten].push_back(e);
}

void leave_line(phone_line_index_entry *e) PHONE_REQUIRES(index_lock) {
  if (e->exten.empty()) return;
  auto it = lines_by_exten.find(e->exten);
  if (it == lines_by_exten.end()) return;
  std::erase(it->second, e);
  if (it->second.empty()) lines_by_exten.erase(it);
}

// The first phone of `key` in walk order, if it comes before `first`.
void take_if_earlier(const std::string &key, const phone_user_index_entry *&first) PHONE_REQUIRES(index_lock) {
  auto it = by_primary.find(key);
  if (it == by_primary.end()) return;
  const phone_user_index_entry *e = *it->second.begin();
  if (!first || walk_order()(e, first)) first = e;
}

phone_user *new_reference(const phone_user_index_entry *e) {
  if (!e) return nullptr;
  cvo_ref(e->user, +1);
  return e->user;
}

}  // namespace

void phone_user_index_add(phone_user *u) {
  phone_object_lock lock(u);
  phone_user_record *r = phone_user_record_of(u);
  if (r->index_entry) return;
  auto *e =
      new phone_user_index_entry{u,
                                 static_cast<uint32_t>(phone_user_hash_cb(u, OBJ_POINTER)) % PHONE_CONTAINER_BUCKETS,
                                 0,
                                 folded(u->lines[0].name),
                                 folded(u->mac),
                                 text_or_empty(u->last_uri)};
  phone_scoped_lock guard(&index_lock);
  e->link_number = ++links;
  r->index_entry = e;
  enter(by_primary, e->primary, e);
  enter(by_mac, e->mac, e);
  enter(by_uri, e->uri, e);
}

void phone_user_index_remove(phone_user *u) {
  phone_object_lock lock(u);
  phone_user_record *r = phone_user_record_of(u);
  phone_user_index_entry *e = r->index_entry;
  if (!e) return;
  {
    phone_scoped_lock guard(&index_lock);
    leave(by_primary, e->primary, e);
    leave(by_mac, e->mac, e);
    leave(by_uri, e->uri, e);
    r->index_entry = nullptr;
  }
  delete e;
}

void phone_user_index_update(phone_user *u) {
  phone_user_index_entry *e = phone_user_record_of(u)->index_entry;
  if (!e) return;
  const bool primary = !is_folded_form_of(e->primary, u->lines[0].name);
  const bool mac = !is_folded_form_of(e->mac, u->mac);
  const bool uri = e->uri != text_or_empty(u->last_uri);
  if (!primary && !mac && !uri) return;
  phone_scoped_lock guard(&index_lock);
  if (primary) move(by_primary, e->primary, folded(u->lines[0].name), e);
  if (mac) move(by_mac, e->mac, folded(u->mac), e);
  if (uri) move(by_uri, e->uri, text_or_empty(u->last_uri), e);
}

void phone_line_index_add(phone_line *l) {
  phone_object_lock lock(l);
  phone_line_record *r = phone_line_record_of(l);
  if (r->index_entry) return;
  auto *e = new phone_line_index_entry{l, folded(l->name), folded(l->exten)};
  phone_scoped_lock guard(&index_lock);
  r->index_entry = e;
  enter_line(e);
}

void phone_line_index_remove(phone_line *l) {
  phone_object_lock lock(l);
  phone_line_record *r = phone_line_record_of(l);
  phone_line_index_entry *e = r->index_entry;
  if (!e) return;
  {
    phone_scoped_lock guard(&index_lock);
    leave_line(e);
    r->index_entry = nullptr;
  }
  delete e;
}

void phone_line_index_update(phone_line *l) {
  phone_line_index_entry *e = phone_line_record_of(l)->index_entry;
  if (!e || is_folded_form_of(e->exten, l->exten)) return;
  phone_scoped_lock guard(&index_lock);
  leave_line(e);
  e->exten = folded(l->exten);
  enter_line(e);
}

phone_user *phone_user_index_first_by_line(const char *username) {
  if (!username || !*username) return nullptr;
  // The primary line is looked up by the phone's slot 0, which holds a name cut as this one.
  char name[PHONE_NAME_SIZE];
  phone_copy_text(name, username, sizeof name);
  const bool line_named = static_cast<bool>(phone_ref<phone_line>(phone_line_find(name)));
  const std::string name_key = folded(name);
  const std::string exten_key = folded(username);
  phone_scoped_lock guard(&index_lock);
  const phone_user_index_entry *first = nullptr;
  if (line_named) take_if_earlier(name_key, first);
  auto lines = lines_by_exten.find(exten_key);
  if (lines != lines_by_exten.end())
    for (const phone_line_index_entry *l : lines->second) take_if_earlier(l->name, first);
  return new_reference(first);
}

phone_user *phone_user_index_first_by_mac(const char *mac) {
  if (!mac || !*mac) return nullptr;
  const std::string key = folded(mac);
  phone_scoped_lock guard(&index_lock);
  auto it = by_mac.find(key);
  return new_reference(it == by_mac.end() ? nullptr : *it->second.begin());
}

std::vector<phone_ref<phone_user>> phone_user_index_at_uri(const char *uri) {
  std::vector<phone_ref<phone_user>> at;
  if (!uri || !*uri) return at;
  const std::string key(uri);
  phone_scoped_lock guard(&index_lock);
  auto it = by_uri.find(key);
  if (it == by_uri.end()) return at;
  at.reserve(it->second.size());
  for (const phone_user_index_entry *e : it->second) at.emplace_back(new_reference(e));
  return at;
}
