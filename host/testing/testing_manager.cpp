// The manager, peer and call parts of the host's test API.
#include <mutex>

#include "corvane/manager.h"
#include "corvane_testing_manager.h"
#include "manager_internal.h"
#include "sip_peers.h"

namespace {

std::mutex run_lock;  // guards run_output: one manager_run at a time
std::string run_output;

// Called with each piece of output, which it appends. It takes no lock itself and relies on
// manager_run holding run_lock around the whole action.
int collect(int, const char *, char *body) {
  run_output += body;
  return 0;
}

std::mutex events_lock;  // guards events
std::vector<cvtest::manager_event> events;

// Copies the name and body into strings, so a recorded event doesn't depend on the caller's
// buffers. The lock lets manager_events read while events are still coming in.
int record(int category, const char *event, char *body) {
  std::lock_guard<std::mutex> g(events_lock);
  events.push_back(cvtest::manager_event{category, event, body});
  return 0;
}

// Both hooks have static storage, so a pointer to one stays valid after the call that passed it
// on. run_hook is only handed to cvn_hook_send_action, while watch_hook is the one that gets
// registered.
cvn_manager_custom_hook run_hook = {"cvtest_run", collect, {nullptr}};
cvn_manager_custom_hook watch_hook = {"cvtest_watch", record, {nullptr}};

}  // namespace

namespace cvtest {

int manager_port(void) { return corvane::manager_listener_port(); }

std::string manager_run(const std::string &action_text) {
  std::lock_guard<std::mutex> g(run_lock);
  run_output.clear();
  cvn_hook_send_action(&run_hook, action_text.c_str());
  // The return value is copied before the guard is released, so another thread's manager_run can't
  // clear the text first.
  return run_output;
}

std::vector<std::pair<std::string, int>> manager_actions(void) { return corvane::manager_actions(); }

std::vector<std::string> manager_hooks(void) { return corvane::manager_hooks(); }

void manager_events_watch(void) {
  {
    std::lock_guard<std::mutex> g(events_lock);
    events.clear();
  }
  // Registered after the old events are cleared, so a first watch can't wipe out events it has
  // just recorded, and outside events_lock, which record needs for itself.
  cvn_manager_register_hook(&watch_hook);
}

// What was recorded stays readable through manager_events until the next watch clears it.
void manager_events_unwatch(void) { cvn_manager_unregister_hook(&watch_hook); }

std::vector<manager_event> manager_events(void) {
  std::lock_guard<std::mutex> g(events_lock);
  return events;
}

void sip_peer_learn(const std::string &name, const std::string &source, const std::string &useragent) {
  corvane::sip_peer_learn(name, source, useragent);
}

}  // namespace cvtest
