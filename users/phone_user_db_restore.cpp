// Phones recreated at start-up from their stored locations, before the first configuration run
// applies their sections.
#include <cstring>
#include <string>

#include "corvane/db.h"
#include "corvane/strings.h"
#include "phone_db_record.h"
#include "phone_message.h"
#include "phone_user.h"
#include "phone_user_db.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "scoped_lock.h"
#include "phone_user_store.h"

namespace {

enum location_key { KEY_LAST_MAC, KEY_LAST_URI, KEY_LAST_SESSION_ID, KEY_COUNT };
constexpr const char *LOCATION_KEYS[KEY_COUNT] = {"last_mac=", "last_uri=", "last_session_id="};

// "/MoraviPhoneUsers/": every key of the family starts with it, and the rest is the name.
std::string family_prefix() { return std::string("/") + PHONE_USERS_DB_FAMILY + "/"; }

}  // namespace

int phone_user_db_restore_entry(const char *key, char *value) {
  if (!key || !value || !*value || !phone_user_store_ready()) return -1;
  const std::string prefix = family_prefix();
  if (strncmp(key, prefix.c_str(), prefix.size()) != 0) return -1;
  const char *name = key + prefix.size();
  if (!*name) return -1;
  // Names compare without regard to case and are cut to their fixed size: a second entry that
  // names the same phone would link it twice.
  if (phone_ref<phone_user>(phone_user_find(name))) return -1;

  char *vals[KEY_COUNT];
  phone_db_record_split(value, LOCATION_KEYS, KEY_COUNT, -1, vals);

  phone_ref<phone_user> user(phone_user_create(name));
  if (!user) return -1;
  auto given = [&vals](location_key k) { return vals[k] && *vals[k]; };
  {
    phone_object_lock lock(user.get());
    if (given(KEY_LAST_MAC)) cvn_string_field_set(user.get(), last_mac, vals[KEY_LAST_MAC]);
    if (given(KEY_LAST_URI)) phone_user_last_uri_write(user.get(), vals[KEY_LAST_URI]);
    if (given(KEY_LAST_SESSION_ID)) cvn_string_field_set(user.get(), last_session_id, vals[KEY_LAST_SESSION_ID]);
  }
  if (given(KEY_LAST_SESSION_ID)) phone_msg_session_mark_authenticated(vals[KEY_LAST_SESSION_ID]);
  phone_user_link(user.get());
  return 0;
}

int phone_user_db_restore(void) {
  cvn_db_entry *tree = cvn_db_gettree(PHONE_USERS_DB_FAMILY, nullptr);
  for (cvn_db_entry *e = tree; e; e = e->next) phone_user_db_restore_entry(e->key, e->data);
  cvn_db_freetree(tree);
  return 0;
}
