// The manager actions that make phones fetch their configuration again. As on the CLI, no lock of
// this subsystem is held while a phone is sent its notice.
#include "phone_users_manager.h"

#include <atomic>

#include "corvane/manager.h"
#include "phone_container_walk.h"
#include "phone_user.h"
#include "phone_user_store.h"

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

static_assert(PHONE_MANAGER_AUTHORITY == EVENT_FLAG_MODULE, "the actions belong to the host's module class");

const phone_manager_api host_manager_api = {cvnman_get_header, cvnman_send_ack, cvnman_send_error};
std::atomic<const phone_manager_api *> manager_api{nullptr};

const phone_manager_api *api_in_use() {
  const phone_manager_api *api = manager_api.load();
  return api ? api : &host_manager_api;
}

// Registered in this order, removed in the same order.
struct manager_action {
  const char *name;
  cvn_manager_action_fn handler;
};
const manager_action manager_actions[] = {
    {PHONE_MANAGER_RECONFIGURE, manager_reconfigure_phone},
    {PHONE_MANAGER_RECONFIGURE_ALL, manager_reconfigure_all},
};

}  // namespace

void phone_manager_api_set(const struct phone_manager_api *api) { manager_api.store(api); }

int manager_reconfigure_phone(struct cvn_mansession *s, const struct cvn_manmsg *m) {
  const phone_manager_api *api = api_in_use();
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
  const int sent = phone_user_reconfigure(u.get());
  u.reset();
  if (sent) {
    api->send_error(s, m, ERROR_NOT_LOCATED);
    return -1;
  }
  api->send_ack(s, m, ACK_SENT);
  return 0;
}

int manager_reconfigure_all(struct cvn_mansession *s, const struct cvn_manmsg *m) {
  const phone_manager_api *api = api_in_use();
  // As on the CLI, each phone's own result does not change the answer.
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> u = walk.next()) phone_user_reconfigure(u.get());
  api->send_ack(s, m, ACK_ALL_SENT);
  return 0;
}

int phone_users_manager_register(void) {
  int res = 0;
  for (const manager_action &a : manager_actions)
    if (cvn_manager_register2(a.name, PHONE_MANAGER_AUTHORITY, a.handler, nullptr, nullptr, nullptr)) res = -1;
  return res;
}

int phone_users_manager_unregister(void) {
  int res = 0;
  for (const manager_action &a : manager_actions)
    if (cvn_manager_unregister(a.name)) res = -1;
  return res;
}
