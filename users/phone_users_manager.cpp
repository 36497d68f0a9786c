// The manager actions that make phones fetch their configuration again. As on the CLI, no lock of
// this subsystem is held while a phone is sent its notice.
#include "phone_users_manager.h"

#include <atomic>

#include "phone_user.h"
#include "phone_users_admin_internal.h"

namespace {

constexpr const char *HEADER_PHONE_NAME = "PhoneName";
constexpr const char *ERROR_NO_NAME = "PhoneName argument is empty.";
constexpr const char *ERROR_NO_PHONE = "Could not find user to reconfigure.";
// The only answer of the two actions that ends in a newline.
constexpr const char *ERROR_NOT_LOCATED =
    "Phone has not contacted the server.  The server is unaware of the location of this device and can not "
    "reconfigure it at this time.\n";
constexpr const char *ACK_SENT = "Reconfigure message successfully sent";
constexpr const char *ACK_ALL_SENT = "Reconfigure message successfully sent to all known device locations.";

std::atomic<const phone_manager_api *> manager_api{nullptr};

}  // namespace

void phone_manager_api_set(const struct phone_manager_api *api) {
  manager_api.store(api);
}

int manager_reconfigure_phone(struct cvn_mansession *s, const struct cvn_manmsg *m) {
  const phone_manager_api *api = manager_api.load();
  if (!api) return -1;
  const char *name = api->get_header(m, HEADER_PHONE_NAME);
  if (!name || !*name) {
    api->send_error(s, m, ERROR_NO_NAME);
    return -1;
  }
  phone_ref<phone_user> u(phone_user_find(name));
  if (!u) {
    api->send_error(s, m, ERROR_NO_PHONE);
    return -1;
  }
  if (phone_user_reconfigure(u.get())) {
    api->send_error(s, m, ERROR_NOT_LOCATED);
    return -1;
  }
  api->send_ack(s, m, ACK_SENT);
  return 0;
}

int manager_reconfigure_all(struct cvn_mansession *s, const struct cvn_manmsg *m) {
  const phone_manager_api *api = manager_api.load();
  if (!api) return -1;
  // As on the CLI, each phone's own result does not change the answer.
  phone_walk walk(phone_user_container);
  while (phone_ref<phone_user> u = walk.next<phone_user>()) phone_user_reconfigure(u.get());
  api->send_ack(s, m, ACK_ALL_SENT);
  return 0;
}
