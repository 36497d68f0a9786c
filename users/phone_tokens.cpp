// Configuration tokens and the phone locations they record.
//
// Everything here runs on the request service thread, with module_cfg_lock held by the caller
// except for phone_username_for_token, which needs none: it asks the indexes of
// phone_user_index.h, whose lock is a leaf.
// The reconfiguration notice is sent with no phone lock held, since its sending path takes the
// settings lock and a session lock (the lock order is in docs/architecture.md).
#include "phone_container_walk.h"
#include "phone_hash.h"
#include "phone_tokens.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "corvane/db.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "phone_message.h"
#include "phone_provisioning_texts.h"
#include "phone_user.h"
#include "phone_user_db.h"
#include "phone_user_index.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"
#include "phone_user_store.h"

namespace {

#define TOKEN_FMT "%s-%s-%d-%d"

const char *text_or_empty(const char *s) { return s ? s : ""; }

// Writes the token of `user` for the MAC address `mac` into `out`. The caller holds the phone.
void format_token(const phone_user *user, const char *mac, const char *globalpin, char *out, size_t size) {
  if (size == 0) return;
  phone_format_text(out, size, TOKEN_FMT, user->name, mac, phone_token_pin_field(user->pin),
                    phone_token_pin_field(globalpin));
}

// The location that a freshly built token claims; another phone still seen there in another
// session has been replaced by it.
struct location_claim {
  const char *response_uri;
  const char *session_id;
};

// Clears the location of a phone replaced at the claimed response URI. As a container walk's
// callback it matches nothing.
int phone_user_del_stale_response_uri(void *obj, void *arg, int) {
  auto *user = static_cast<phone_user *>(obj);
  const auto *claim = static_cast<const location_claim *>(arg);
  phone_object_lock lock(user);
  if (strcmp(text_or_empty(user->last_uri), claim->response_uri) ||
      !strcmp(text_or_empty(user->last_session_id), claim->session_id))
    return 0;
  const std::string old_session = user->last_session_id;
  cvn_string_field_set(user, last_mac, "");
  phone_user_last_uri_write(user, "");
  phone_msg_session_mark_inactive(old_session.c_str());
  cvn_string_field_set(user, last_session_id, "");
  cvn_db_del(PHONE_USERS_DB_FAMILY, user->name);
  return 0;
}

// Whether the phone's primary line is named `username` (cut like every name lookup) or has it
// as its extension.
bool primary_line_answers_to(phone_user *user, const char *username) {
  phone_ref<phone_line> line(phone_user_get_primary_line(user));
  if (!line) return false;
  char name[PHONE_NAME_SIZE];
  phone_copy_text(name, username, sizeof name);
  phone_object_lock lock(line.get());
  return !strcasecmp(line->name, name) || !strcasecmp(line->exten, username);
}

bool mac_answers_to(phone_user *user, const char *mac) {
  phone_object_lock lock(user);
  return !strcasecmp(user->mac, mac);
}

// The first phone, in container order, that `fits`; none otherwise. Asked only when the phone an
// index named does not fit (a change that met the request half-way), so that the answer is the
// walk's either way.
template <typename Pred>
phone_ref<phone_user> first_phone_where(Pred fits) {
  phone_ref<phone_user> found;
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> user = walk.next()) {
    if (fits(user.get())) {
      found = std::move(user);
      break;
    }
  }
  return found;
}

}  // namespace

int32_t phone_token_hash(const char *text) { return static_cast<int32_t>(phone_hash(text, PHONE_HASH_EXACT)); }

int32_t phone_token_pin_field(const char *pin) {
  return phone_hash_positive(static_cast<uint32_t>(phone_token_hash(pin && *pin ? pin : PHONE_TOKEN_EMPTY_PIN)));
}

void token_set_last_info(phone_user *user, const char *response_uri, const char *session_id, const char *mac) {
  response_uri = text_or_empty(response_uri);
  session_id = text_or_empty(session_id);
  mac = text_or_empty(mac);

  bool moved;
  {
    phone_object_lock lock(user);
    moved = strcmp(mac, user->last_mac) || strcmp(response_uri, user->last_uri);
    if (moved) cvn_log(LOG_NOTICE, PHONE_LOG_CONFIG_TAKEN_OVER, user->last_uri, response_uri);
  }
  // The phone still holds its old location, so the notice reaches the device that held the
  // configuration before.
  if (moved) phone_user_reconfigure(user);

  phone_object_lock lock(user);
  if (strcmp(user->last_session_id, session_id)) {
    const std::string old_session = user->last_session_id;
    phone_msg_session_mark_inactive(old_session.c_str());
  }
  cvn_string_field_set(user, last_mac, mac);
  phone_user_last_uri_write(user, response_uri);
  cvn_string_field_set(user, last_session_id, session_id);
  phone_msg_session_mark_authenticated(session_id);
  phone_user_update_db_info(user);
}

void phone_user_config_token_build(phone_user *user, const char *mac, const char *session_id, const char *response_uri,
                                   const char *globalpin, char *out, size_t size) {
  mac = text_or_empty(mac);
  {
    phone_object_lock lock(user);
    format_token(user, mac, globalpin, out, size);
  }
  token_set_last_info(user, response_uri, session_id, mac);
  location_claim claim{text_or_empty(response_uri), text_or_empty(session_id)};
  if (!*claim.response_uri) {
    // No phone is indexed under an empty response URI: every phone without a location is.
    phone_user_search(OBJ_NODATA | OBJ_MULTIPLE, phone_user_del_stale_response_uri, &claim);
    return;
  }
  for (phone_ref<phone_user> &other : phone_user_index_at_uri(claim.response_uri))
    phone_user_del_stale_response_uri(other.get(), &claim, 0);
}

phone_user *phone_user_find_by_token(const char *token, const char *mac, const char *session_id,
                                     const char *response_uri, const char *globalpin) {
  token = text_or_empty(token);
  mac = text_or_empty(mac);
  // A phone's name may itself contain "-": each "-" is tried as the end of the name, and only a
  // phone whose whole expected token matches is taken.
  for (const char *dash = strchr(token, '-'); dash; dash = strchr(dash + 1, '-')) {
    const size_t name_len = static_cast<size_t>(dash - token);
    if (name_len == 0) continue;
    if (name_len > static_cast<size_t>(PHONE_NAME_MAX)) break;  // no phone has a longer name
    const std::string name(token, name_len);
    phone_ref<phone_user> user(phone_user_find(name.c_str()));
    if (!user) continue;
    std::string device_mac;
    {
      phone_object_lock lock(user.get());
      char expected[PHONE_TOKEN_SIZE];
      format_token(user.get(), user->last_mac, globalpin, expected, sizeof expected);
      if (strcmp(expected, token)) continue;
      // A token is only good on the device that obtained it.
      if (*mac && strcasecmp(mac, user->last_mac)) continue;
      device_mac = user->last_mac;
    }
    // The device keeps the MAC address its token names, so a request that spells it in another
    // case or leaves it out neither invalidates the token nor counts as another device.
    token_set_last_info(user.get(), response_uri, session_id, device_mac.c_str());
    return user.release();
  }
  return nullptr;
}

int phone_username_for_token(const char *username, const char *mac, char *out, size_t size) {
  phone_ref<phone_user> found;
  if (username && *username) {
    auto fits = [username](phone_user *u) { return primary_line_answers_to(u, username); };
    found.reset(phone_user_index_first_by_line(username));
    if (found && !fits(found.get())) found = first_phone_where(fits);
  } else if (mac && *mac) {
    auto fits = [mac](phone_user *u) { return mac_answers_to(u, mac); };
    found.reset(phone_user_index_first_by_mac(mac));
    if (found && !fits(found.get())) found = first_phone_where(fits);
  }
  if (!found && username && *username) found.reset(phone_user_find(username));
  if (!found) return -1;
  if (size > 0) phone_copy_text(out, found->name, size);
  return 0;
}
