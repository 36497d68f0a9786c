// Phone sections of res_moravi_phone.conf: the options of a phone, the lines it lists and the
// rebuild of one phone in a configuration run.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/config.h"
#include "corvane/logger.h"
#include "phone_user_config.h"
#include "phone_user_index.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

namespace {

using text_field = const char *phone_user::*;

enum class user_opt { text, mac, line, external_line, contact, ntp_resync, boolean, parking_transfer_type, type };

struct user_option {
  const char *key;
  user_opt kind;
  text_field text = nullptr;
  int32_t phone_user::*flag = nullptr;
};

// Tested in order; the first key that matches (ignoring case) decides.
const user_option user_options[] = {
    {"mac", user_opt::mac},
    {"pin", user_opt::text, &phone_user::pin},
    {"full_name", user_opt::text, &phone_user::full_name},
    {"line", user_opt::line},
    {"external_line", user_opt::external_line},
    {"contact", user_opt::contact},
    {"blf_contact_group", user_opt::text, &phone_user::blf_contact_group},
    {"config_file", user_opt::text, &phone_user::config_file},
    {"timezone", user_opt::text, &phone_user::timezone},
    {"ringtone", user_opt::text, &phone_user::ringtone},
    {"ntp_server", user_opt::text, &phone_user::ntp_server},
    {"ntp_resync", user_opt::ntp_resync},
    {"web_ui_enabled", user_opt::boolean, nullptr, &phone_user::web_ui_enabled},
    {"blf_unused_linekeys", user_opt::boolean, nullptr, &phone_user::blf_unused_linekeys},
    {"vx3_logo_file", user_opt::text, &phone_user::vx3_logo_file},
    {"vx5_logo_file", user_opt::text, &phone_user::vx5_logo_file},
    {"vx7_logo_file", user_opt::text, &phone_user::vx7_logo_file},
    {"parking_exten", user_opt::text, &phone_user::parking_exten},
    {"parking_transfer_type", user_opt::parking_transfer_type},
    {"type", user_opt::type},
};

// The twelve settings texts a reset empties.
const text_field reset_texts[] = {
    &phone_user::config_file,       &phone_user::full_name,     &phone_user::timezone,
    &phone_user::ntp_server,        &phone_user::ringtone,      &phone_user::parking_exten,
    &phone_user::blf_contact_group, &phone_user::vx3_logo_file, &phone_user::vx5_logo_file,
    &phone_user::vx7_logo_file,     &phone_user::pin,           &phone_user::mac,
};

// The MAC address is written as the index of MAC addresses follows it (phone_user_mac_write).
void set_text(phone_user *user, text_field f, const char *value) {
  if (f == &phone_user::mac) {
    phone_user_mac_write(user, value);
    return;
  }
  __cvn_string_field_set(&user->__field_pool, &(user->*f), value);
}

void add_contact(phone_user *user, const char *url) {
  phone_contact *c = user->contact_spare;
  if (c) {
    user->contact_spare = c->next;
    c->next = nullptr;
  } else {
    c = static_cast<phone_contact *>(calloc(1, sizeof(phone_contact)));
    if (!c) {
      cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, "set_user_option", __LINE__, __FILE__);
      return;
    }
  }
  phone_copy_text(c->url, url, sizeof(c->url));
  if (user->contact_tail) {
    user->contact_tail->next = c;
  } else {
    user->contact_head = c;
  }
  user->contact_tail = c;
}

// Finds or creates the named line, resets it and records it in the phone's next free slot. An
// empty name is refused: a line without a name could never be confirmed or looked up.
int add_line(phone_user *user, const char *name, int external) PHONE_REQUIRES(users_cfg_lock) {
  if (!*name) return -1;
  phone_ref<phone_line> line(phone_config_run_line_find(name));
  bool is_new = false;
  if (!line) {
    line.reset(phone_line_create(name, external));
    if (!line) return -1;
    is_new = true;
  }
  {
    phone_object_lock lock(line.get());
    set_line_defaults(line.get());
    // A phone's listing confirms the line, so a line only a phone lists survives every run. A
    // new line counts once it is linked.
    if (!is_new) phone_line_confirm(line.get());
  }
  if (is_new && phone_line_link(line.get())) {
    phone_object_lock lock(line.get());
    phone_line_confirm(line.get());
  }
  // With every slot taken, the line exists but this phone does not list it.
  phone_user_slot_append(user, name, external ? SLOT_FLAG_EXTERNAL : 0);
  return 0;
}

}  // namespace

void set_user_defaults(phone_user *user) {
  phone_object_lock lock(user);
  for (text_field f : reset_texts) set_text(user, f, "");
  user->parking_transfer_type = PARKING_TRANSFER_UNSET;
  user->ntp_resync = 0;
  user->web_ui_enabled = 0;
  user->blf_unused_linekeys = 0;
  phone_user_slots_clear(user);
  phone_user_contacts_release(user);
}

int set_user_option(const char *key, const char *value, phone_user *user) {
  if (!key) return -1;
  if (!value) value = "";
  for (const user_option &o : user_options) {
    if (strcasecmp(key, o.key)) continue;
    switch (o.kind) {
      case user_opt::text:
        set_text(user, o.text, value);
        return 0;
      case user_opt::mac: {
        std::string mac;
        for (const char *p = value; *p; ++p)
          if (*p != ':') mac.push_back(*p);
        set_text(user, &phone_user::mac, mac.c_str());
        return 0;
      }
      case user_opt::line:
        return add_line(user, value, 0);
      case user_opt::external_line:
        return add_line(user, value, 1);
      case user_opt::contact:
        add_contact(user, value);
        return 0;
      case user_opt::ntp_resync: {
        unsigned n = 0;
        if (sscanf(value, "%u", &n) != 1) return -1;
        user->ntp_resync = n;
        return 0;
      }
      case user_opt::boolean:
        user->*o.flag = cvn_true(value);
        return 0;
      case user_opt::parking_transfer_type:
        if (!strcasecmp(value, "blind")) {
          user->parking_transfer_type = PARKING_TRANSFER_BLIND;
        } else if (!strcasecmp(value, "attended")) {
          user->parking_transfer_type = PARKING_TRANSFER_ATTENDED;
        } else {
          cvn_log(LOG_WARNING, PHONE_LOG_UNKNOWN_PARKING_TYPE, value);
        }
        return 0;
      case user_opt::type:
        return 0;
    }
  }
  return -1;
}

int build_user(const char *name, cvn_config *cfg) {
  phone_ref<phone_user> user(phone_config_run_user_find(name));
  bool is_new = false;
  if (!user) {
    user.reset(phone_user_create(name));
    if (!user) return -1;
    is_new = true;
  }
  {
    phone_object_lock lock(user.get());
    // The first sight in a run starts the phone's record of change afresh for that run.
    if (!is_new && phone_user_confirm(user.get())) user->flags = static_cast<uint8_t>(user->flags & ~USER_FLAG_CHANGED);
    // Only the slots in use can hold anything, before the reset and after it.
    phone_user_line_slot before[PHONE_USER_LINE_SLOTS];
    const size_t used_before = phone_user_slots_used(user.get());
    memcpy(before, user->lines, sizeof(before[0]) * used_before);
    const std::string mac_before = user->mac ? user->mac : "";
    set_user_defaults(user.get());
    for (cvn_variable *v = cvn_variable_browse(cfg, name); v; v = v->next) {
      if (set_user_option(v->name, v->value, user.get()))
        cvn_log(LOG_WARNING, PHONE_LOG_INVALID_OPTION, v->name, v->lineno);
    }
    // A section lists fewer contacts than the last one: their records go.
    phone_user_contacts_spare_free(user.get());
    // Past its own mark each side is zero bytes, so comparing up to the higher mark compares all.
    const size_t used = std::max<size_t>(used_before, phone_user_slots_used(user.get()));
    memset(before + used_before, 0, sizeof(before[0]) * (used - used_before));
    const bool changed = memcmp(before, user->lines, sizeof(before[0]) * used) != 0;
    if (changed && !(user->flags & USER_FLAG_CHANGED)) phone_config_run_count_changed();
    if (changed) user->flags |= USER_FLAG_CHANGED;
    // Indexed as the section left it, once, and only when its slots or MAC address changed: the
    // reset and the options in between are not.
    if (changed || mac_before != (user->mac ? user->mac : "")) phone_user_index_update(user.get());
  }
  // Linked only now, so that no lookup finds a new phone before its options are applied; it
  // counts as seen once it is linked.
  if (is_new && phone_user_link(user.get())) {
    phone_object_lock lock(user.get());
    phone_user_confirm(user.get());
  }
  return 0;
}
