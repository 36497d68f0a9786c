// The host's test API for the manager interface, SIP peers and calls: run actions as a module's
// private hook would, watch events, and see the listener's port.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cvtest {

// The port the manager listener took (manager.conf `port = 0` lets the kernel choose), 0 when off.
int manager_port(void);
// Runs an action text through a private hook and returns every piece of its output, in order.
std::string manager_run(const std::string &action_text);
// The texts of the actions custom hooks ran (cvn_hook_send_action), as given, oldest first.
std::vector<std::string> manager_hook_actions(void);
void manager_hook_actions_clear(void);
// Registered actions with their authorities, sorted by name.
std::vector<std::pair<std::string, int>> manager_actions(void);
// The names of the registered custom hooks, in registration order.
std::vector<std::string> manager_hooks(void);

// Events raised since the watch began (class, name, whole block).
struct manager_event {
  int category;
  std::string name;
  std::string body;
};
// Starts (or restarts, clearing what was seen) recording every manager event; stop ends it.
void manager_events_watch(void);
void manager_events_unwatch(void);
std::vector<manager_event> manager_events(void);

// Records a peer as a request from `source` ("host:port") with that User-Agent would.
void sip_peer_learn(const std::string &name, const std::string &source, const std::string &useragent);

}  // namespace cvtest
