// Remote reconfiguration of a phone: the configuration-update notice to its last location.
#include <string>

#include "corvane/strings.h"
#include "phone_msg.h"
#include "phone_provisioning_texts.h"
#include "phone_user.h"
#include "scoped_lock.h"

int phone_user_reconfigure(struct phone_user *u) {
  phone_msg_outgoing_ptr msg(phone_msg_outgoing_alloc());
  if (!msg) return -1;
  std::string session_id;
  {
    phone_object_lock lock(u);
    if (!*u->last_uri || !*u->last_session_id) return -1;
    cvn_string_field_set(msg.get(), response_uri, u->last_uri);
    session_id = u->last_session_id;
  }
  // Without its event name the notice still goes; the phone sees the body either way.
  cvn_string_field_set(msg.get(), event_name, PHONE_EVENT_CONFIG_UPDATE);
  if (phone_msg_body_append(msg.get(), PHONE_CONFIG_UPDATE_BODY, sizeof PHONE_CONFIG_UPDATE_BODY - 1)) return -1;
  // The phone's lock is not held here: the send takes the settings lock and the session's lock.
  return phone_msg_outgoing_send(msg.get(), session_id.c_str()) ? -1 : 0;
}
