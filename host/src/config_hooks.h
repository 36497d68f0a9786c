// Host-private: the registry of configuration hooks. A host service that loads one of its files
// (the SIP driver's sip.conf, the voicemail module's voicemail.conf, users.conf by both) calls
// config_hooks_fire after each successful load.
#pragma once

#include <string>
#include <vector>

#include "config_internal.h"
#include "corvane/config.h"

namespace corvane {

// Gives every hook registered for (`module`, `filename`) its own deep copy of `cfg`, in
// registration order; the hook owns that copy. Nothing fires for NULL or the invalid-file mark.
// Callbacks run with the registry's re-entrant lock held: a callback may register or unregister
// hooks, and cvn_config_hook_unregister from another thread waits until a running callback has
// returned (so a module's unload never races its own callback).
void config_hooks_fire(const char *module, const char *filename, const cvn_config *cfg);

// Marks the calling thread as running the host's `reload` (the hooks it fires are followed by the
// reload of every module) for the guard's lifetime.
class host_reload_scope {
 public:
  host_reload_scope();
  ~host_reload_scope();
  host_reload_scope(const host_reload_scope &) = delete;
  host_reload_scope &operator=(const host_reload_scope &) = delete;
};

struct config_hook_info {
  std::string name;
  std::string filename;
  std::string module;
  int type;
};
// The registered hooks in registration order.
std::vector<config_hook_info> config_hooks_list(void);

}  // namespace corvane
