// Message technologies by name, and sending a message through the one a URI's scheme names.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "host_hooks.h"
#include "msg_internal.h"

namespace {

// Keeps one list of message technologies for the whole process and picks the one for a send by the
// text before the first colon of the destination. A send holds the registry lock shared across the
// technology's callback, while registering and unregistering take it exclusively, so a callback
// must not register or unregister a technology itself. The list holds the callers' own pointers,
// so a registered structure has to stay valid until it is unregistered.
struct tech_registry {
  // Held shared while a technology's callback runs, so that unregistering waits for running sends.
  std::shared_mutex lock;
  std::vector<const cvn_msg_tech *> techs;  // guarded by lock
};

tech_registry &registry() {
  static tech_registry *r = new tech_registry;  // never destroyed: sends may run during exit
  return *r;
}

const cvn_msg_tech *find_locked(tech_registry &r, const std::string &name) {
  for (const cvn_msg_tech *t : r.techs)
    if (corvane::ci_equal(t->name, name)) return t;
  return nullptr;
}

}  // namespace

extern "C" {

int cvn_msg_tech_register(const struct cvn_msg_tech *tech) {
  if (!tech || !tech->name || !*tech->name || !tech->msg_send) return -1;
  tech_registry &r = registry();
  std::unique_lock<std::shared_mutex> g(r.lock);
  // Names compare without regard to letter case, so "SIP" is refused once "sip" is registered.
  if (find_locked(r, tech->name)) {
    cvn_log(LOG_WARNING, "Message technology '%s' is already registered.\n", tech->name);
    return -1;
  }
  r.techs.push_back(tech);
  return 0;
}

int cvn_msg_tech_unregister(const struct cvn_msg_tech *tech) {
  if (!tech) return -1;
  tech_registry &r = registry();
  std::unique_lock<std::shared_mutex> g(r.lock);
  for (auto it = r.techs.begin(); it != r.techs.end(); ++it) {
    // The match is by pointer: a different structure with the same name removes nothing.
    if (*it == tech) {
      r.techs.erase(it);
      return 0;
    }
  }
  return -1;
}

// Takes ownership of msg: it is destroyed whether or not the send worked, so the caller must not
// use it afterwards.
int cvn_msg_send(struct cvn_msg *msg, const char *to, const char *from) {
  int res = corvane::msg_send_via_tech(msg, to, from);
  cvn_msg_destroy(msg);
  return res;
}

}  // extern "C"

namespace corvane {

int msg_send_via_tech(const cvn_msg *msg, const char *to, const char *from) {
  if (!msg || !to || !*to) {
    cvn_log(LOG_WARNING, "A message needs a destination to be sent.\n");
    return -1;
  }
  std::string dest(to);
  size_t colon = dest.find(':');
  // For "sip:100@host" the colon is at 3 and the scheme is "sip"; without a colon the scheme is
  // empty and the send fails below.
  std::string scheme = dest.substr(0, colon == std::string::npos ? 0 : colon);
  // Runs before the lookup, so the observer also sees messages that no technology will carry.
  if (msg_observer_fn observer = hooked_msg_observer()) observer(msg_event::sent, msg, scheme.c_str(), to, from);
  tech_registry &r = registry();
  std::shared_lock<std::shared_mutex> g(r.lock);
  const cvn_msg_tech *tech = scheme.empty() ? nullptr : find_locked(r, scheme);
  if (!tech) {
    cvn_log(LOG_WARNING, "No message technology '%s' found for destination '%s'.\n", scheme.c_str(), to);
    return -1;
  }
  return tech->msg_send(msg, to, from ? from : "") == 0 ? 0 : -1;
}

}  // namespace corvane
