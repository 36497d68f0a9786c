// The contacts document (every phone with a primary line, built once per load of the module's
// file and then served from a cache) and the JSON user list (every phone, built at the first
// request after each configuration pass and then served from a cache of its own).
#include <cstdint>
#include <mutex>
#include <string>

#include "corvane/lock.h"
#include "corvane/object.h"
#include "phone_container_walk.h"
#include "phone_doc_writer.h"
#include "phone_documents.h"
#include "phone_user.h"
#include "phone_user_config.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"
#include "phone_user_store.h"

namespace {

// The cached contacts document; empty means not built.
cvn_str *default_contacts_xml PHONE_GUARDED_BY(users_cfg_lock) = nullptr;
constexpr size_t CONTACTS_CACHE_SIZE = 4096;
constexpr size_t DISPLAY_NAME_SIZE = 256;

// Every fragment of the contacts document, in document order.
namespace contacts {
constexpr const char open[] = "<contacts group_name=\"%s\" editable=\"0\" >\n";
constexpr const char first_name[] = "<contact first_name=\"%s\" ";
constexpr const char last_name[] = "last_name=\"%s\" ";
constexpr const char contact_type[] = "contact_type=\"sip\" ";
constexpr const char account_id[] = "account_id=\"%s\" ";
constexpr const char location[] = "location=\"%s\" ";
// Names the line's hint extension, to which the phone subscribes for the line's state.
constexpr const char subscribe_to[] = "subscribe_to=\"" PHONE_HINT_EXTEN_FMT "\"";
constexpr const char attributes_close[] = ">\n";
constexpr const char numbers[] = "<numbers>\n";
constexpr const char number[] = "<number dial=\"%s\" label=\"Extension\" primary=\"1\" />\n";
constexpr const char numbers_close[] = "</numbers>\n";
constexpr const char contact_close[] = "</contact>\n";
constexpr const char close[] = "</contacts>\n";
constexpr const char no_last_name[] = " ";
}  // namespace contacts

// Every fragment of the user list, in document order.
namespace userlist {
constexpr const char open[] = "{\n \"users\": [\n";
constexpr const char separator[] = ",\n";
constexpr const char extension[] = "  { \"extension\": \"%s\", ";
constexpr const char name[] = "\"name\":\"%s\"}";
constexpr const char close[] = "\n ]\n}";
}  // namespace userlist

// The phone's full name when set, else its name, cut to 255 characters.
void copy_display_name(phone_user *user, char *out, size_t size) {
  phone_object_lock lock(user);
  phone_copy_text(out, user->full_name[0] ? user->full_name : user->name, size);
}

const char *either(const char *first, const char *second) { return first[0] ? first : second; }

void write_contacts(phone_doc_writer &w) {
  w.putf(contacts::open, PHONE_CONTACTS_GROUP);
  if (!phone_user_store_ready()) {
    w.put(contacts::close);
    return;
  }
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> user = walk.next()) {
    phone_ref<phone_line> line(phone_user_get_primary_line(user.get()));
    if (!line) continue;
    char display[DISPLAY_NAME_SIZE];
    copy_display_name(user.get(), display, sizeof display);
    phone_object_lock lock(line.get());
    const phone_line *l = line.get();
    w.putf(contacts::first_name, w.first(either(l->first_name, display)));
    w.putf(contacts::last_name, w.first(either(l->last_name, contacts::no_last_name)));
    w.put(contacts::contact_type);
    w.putf(contacts::account_id, w.first(l->name));
    if (l->location[0]) w.putf(contacts::location, w.first(l->location));
    w.putf(contacts::subscribe_to, w.first(l->name));
    w.put(contacts::attributes_close);
    w.put(contacts::numbers);
    w.putf(contacts::number, w.first(either(l->exten, l->name)));
    w.put(contacts::numbers_close);
    w.put(contacts::contact_close);
  }
  w.put(contacts::close);
}

}  // namespace

void phone_user_get_default_contacts_xml(struct cvn_str **out, const char *, const char *) {
  phone_scoped_lock guard(&users_cfg_lock);
  if (!default_contacts_xml) default_contacts_xml = cvn_str_create(CONTACTS_CACHE_SIZE);
  if (!default_contacts_xml) {
    // Without a cache the document is still served, built for this request alone.
    phone_doc_writer w(out);
    write_contacts(w);
    return;
  }
  if (cvn_str_strlen(default_contacts_xml) == 0) {
    phone_doc_writer w(&default_contacts_xml);
    write_contacts(w);
  }
  cvn_str_append_bytes(out, cvn_str_buffer(default_contacts_xml), cvn_str_strlen(default_contacts_xml));
}

namespace {

// The user list as last built. It has a lock of its own, not users_cfg_lock, so that a request
// never waits for a configuration pass: the list is built without a module lock, as the phones
// stand, and kept only when no pass ended meanwhile (each pass moves the generation on).
struct userlist_cache {
  std::mutex lock;
  std::string text;         // guarded by lock
  bool built = false;       // guarded by lock
  uint64_t generation = 0;  // guarded by lock
};
userlist_cache &userlist_cached() {
  static userlist_cache cache;
  return cache;
}

void write_userlist(struct cvn_str **out) {
  phone_doc_writer w(out);
  phone_escaped_whole json(phone_json_escape, PHONE_JSON_WIDEST);
  w.reset(userlist::open);
  if (!phone_user_store_ready()) {
    w.put(userlist::close);
    return;
  }
  bool first = true;
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> user = walk.next()) {
    if (!first) w.put(userlist::separator);
    first = false;
    phone_ref<phone_line> line(phone_user_get_primary_line(user.get()));
    if (line) {
      phone_object_lock lock(line.get());
      w.putf(userlist::extension, json(either(line->exten, line->name)));
    } else {
      phone_object_lock lock(user.get());
      w.putf(userlist::extension, json(either(user->lines[0].name, user->name)));
    }
    line.reset();
    // One rule for every phone: the display name is cut to what its buffer holds.
    char display[DISPLAY_NAME_SIZE];
    copy_display_name(user.get(), display, sizeof display);
    w.putf(userlist::name, json(display));
  }
  w.put(userlist::close);
}

}  // namespace

void phone_user_list_build_json(struct cvn_str **out) {
  userlist_cache &cache = userlist_cached();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.built && out && *out) {
      cvn_str_reset(*out);
      cvn_str_append_bytes(out, cache.text.data(), cache.text.size());
      return;
    }
    generation = cache.generation;
  }
  write_userlist(out);
  if (!out || !*out) return;
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.generation != generation) return;
  cache.text.assign(cvn_str_buffer(*out), cvn_str_strlen(*out));
  cache.built = true;
}

void phone_user_list_cache_clear(void) {
  userlist_cache &cache = userlist_cached();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.generation++;
  cache.built = false;
  cache.text.clear();
}

void phone_contacts_cache_clear(void) {
  phone_scoped_lock guard(&users_cfg_lock);
  if (default_contacts_xml) cvn_str_reset(default_contacts_xml);
}

void phone_contacts_cache_free(void) {
  phone_user_list_cache_clear();
  phone_scoped_lock guard(&users_cfg_lock);
  cvn_str_free(default_contacts_xml);
  default_contacts_xml = nullptr;
}
