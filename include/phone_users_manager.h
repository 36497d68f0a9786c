// The manager actions on phones: MoraviPhoneReconfigure (one phone, named by its PhoneName
// header, ignoring case) and MoraviPhoneReconfigureAll. Each answers with one acknowledgement or
// one error and returns 0 after an acknowledgement, -1 after an error.
//
// The handlers reach the host's manager through `phone_manager_api`, which holds exactly the three
// host calls they make: the host's own functions unless a test installs a recorder.
#pragma once

#include "corvane/manager.h"

// The authority (permission class) a manager user needs to run either action.
inline constexpr int PHONE_MANAGER_AUTHORITY = 0x40000000;

inline constexpr const char *PHONE_MANAGER_RECONFIGURE = "MoraviPhoneReconfigure";
inline constexpr const char *PHONE_MANAGER_RECONFIGURE_ALL = "MoraviPhoneReconfigureAll";

struct phone_manager_api {
  // The value of a header of the action, "" (or none) when absent.
  const char *(*get_header)(const struct cvn_manmsg *m, const char *name);
  void (*send_ack)(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *text);
  void (*send_error)(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *text);
};

// Installs the calls the handlers make; none restores the host's own.
void phone_manager_api_set(const struct phone_manager_api *api);

// Registers MoraviPhoneReconfigure, then MoraviPhoneReconfigureAll, each with
// PHONE_MANAGER_AUTHORITY. 0, or -1 when one could not be registered.
int phone_users_manager_register(void);
// Removes them in the same order, waiting for runs in progress. 0, or -1 when one was not there.
int phone_users_manager_unregister(void);

int manager_reconfigure_phone(struct cvn_mansession *s, const struct cvn_manmsg *m);
int manager_reconfigure_all(struct cvn_mansession *s, const struct cvn_manmsg *m);
