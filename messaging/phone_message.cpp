// The messaging layer's lifecycle: load brings it up in a fixed order (the session-store cipher,
// the containers, the routing context, the CLI list of sessions, the stored sessions, and last
// the message technology), reload rebuilds the routing context, unload takes it all down. Unload
// is safe after a load that failed at any step, or that never ran.
#include "phone_message.h"

#include <string>

#include "phone_file_version.h"
#include "phone_msg.h"
#include "phone_network_handler2.h"
#include "phone_routing.h"
#include "phone_secrets.h"
#include "phone_session.h"
#include "phone_session_cli.h"
#include "phone_session_store.h"

PHONE_FILE_VERSION("phone_message.cpp", "$Revision: 370 $")

namespace {

// Whether the CLI entry is registered; load and unload thread only.
bool session_cli_registered = false;

void release_containers() {
  phone_msg_incoming_release();
  phone_sessions_release();
}

}  // namespace

int phone_msg_load(const char *) {
  std::string pass_phrase;
  if (phone_store_passphrase(pass_phrase) == 0) phone_session_store_init(pass_phrase);
  pass_phrase.assign(pass_phrase.size(), '\0');

  phone_msg_outgoing_counter_reset();
  if (phone_msg_incoming_create() != 0) return -1;
  if (phone_sessions_create() != 0) {
    release_containers();
    return -1;
  }
  if (build_dialplan_routing() != 0) {
    release_containers();
    return -1;
  }
  if (!session_cli_registered) session_cli_registered = phone_session_cli_register() == 0;
  phone_session_db_restore_all();
  return phone_network_handler2_init();
}

int phone_msg_reload(const char *) { return phone_routing_rebuild(); }

int phone_msg_unload(void) {
  if (session_cli_registered) {
    phone_session_cli_unregister();
    session_cli_registered = false;
  }
  phone_network_handler2_destroy();
  release_containers();
  phone_routing_destroy();
  phone_message_free_cert();
  phone_session_store_release();
  return 0;
}

void phone_msg_incoming_wakeup(void) { phone_network_handler2_wakeup(); }
