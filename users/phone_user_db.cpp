// Writing a phone's location record to the host database.
#include <cstdio>
#include <cstring>
#include <string>

#include "corvane/db.h"
#include "phone_db_record.h"
#include "phone_tokens.h"
#include "phone_user.h"
#include "phone_user_db.h"
#include "phone_user_texts.h"
#include "phone_utils.h"
#include "scoped_lock.h"

void phone_user_update_db_info(struct phone_user *user) {
  if (!user) return;
  char value[PHONE_USER_RECORD_SIZE] = {};
  {
    // Re-entrant: the token functions call this with the phone locked.
    phone_object_lock lock(user);
    // Each field is stored up to any ";", so that no text of one field (the MAC address is the
    // phone's own) can pose as another.
    const std::string mac = phone_db_field_value(user->last_mac);
    const std::string uri = phone_db_field_value(user->last_uri);
    const std::string session = phone_db_field_value(user->last_session_id);
    phone_format_text(value, sizeof value, PHONE_USER_RECORD_FORMAT, mac.c_str(), uri.c_str(), session.c_str());
  }
  // Every token and configuration request of a phone that stays where it is arrives here with
  // the location it already has: a stored record that holds this text is left alone, so such a
  // request costs the database a read instead of a synchronised write.
  char stored[PHONE_USER_RECORD_SIZE];
  if (cvn_db_get(PHONE_USERS_DB_FAMILY, user->name, stored, sizeof stored) == 0 && !strcmp(stored, value)) return;
  cvn_db_put(PHONE_USERS_DB_FAMILY, user->name, value);
}
