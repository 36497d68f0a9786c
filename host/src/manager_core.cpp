// The manager interface's core: the action parser, the action registry and its dispatcher, event
// fan-out to custom hooks and client sessions, and actions run privately through a hook.
#include <stdarg.h>
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/manager.h"
#include "host_hooks.h"
#include "manager_internal.h"
#include "manager_texts.h"
#include "msg_internal.h"

namespace {

using corvane::ci_less;

// Parses manager actions, runs them by name and sends events out to hooks and client sessions. A
// message becomes a list of headers; the dispatcher finds its Action, checks the session's classes
// and calls the handler, which answers through the session's write_block. A custom hook enters the
// same path with a session that passes output to its helper. Handlers and event callbacks run
// without the registry or hook lock, and counts of those in progress let unregistering wait for
// them. Neither unregister call may be made from inside a callback it waits for.
struct action_entry {
  std::string name;
  int authority = 0;
  cvn_manager_action_fn func = nullptr;
  int running = 0;  // runs in progress; guarded by the registry's lock
};

struct action_registry {
  std::mutex lock;  // guards actions and every entry's running count
  // Shared by all actions, so a waiter checks its own entry's count on waking.
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<action_entry>, ci_less> actions;
};

// Built on first use, which lets static initialisers such as ping_registered add actions whatever
// the order of initialisation.
action_registry &registry() {
  static action_registry *r = new action_registry;  // never destroyed: sessions may outlive statics
  return *r;
}

struct hook_list {
  std::mutex lock;  // guards hooks and calls
  std::condition_variable idle;
  std::vector<cvn_manager_custom_hook *> hooks;
  int calls = 0;  // hook callbacks in progress
};

hook_list &hooks() {
  static hook_list *h = new hook_list;  // never destroyed
  return *h;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's text, so it lives no longer than that text. A carriage return
// is removed only at the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A session that hands every piece of output to one hook.
struct hook_session final : cvn_mansession {
  // Holds the full class mask, so actions whose authority lies within MANAGER_ALL_CLASSES are open
  // to hooks.
  explicit hook_session(cvn_manager_custom_hook *h) : hook(h) { write_perm = corvane::MANAGER_ALL_CLASSES; }
  void write_block(int category, const std::string &event, const std::string &block) override {
    if (!hook->helper) return;
    // The helper gets a NUL-terminated copy that is freed when write_block returns, so it must
    // copy what it wants to keep.
    std::vector<char> body(block.begin(), block.end());
    body.push_back('\0');
    hook->helper(category, event.c_str(), body.data());
  }
  cvn_manager_custom_hook *hook;
};

// Repeats the sender's ActionID so that it can match an answer to its request; gives nothing when
// the header is missing or empty.
std::string action_id_line(const cvn_manmsg &m) {
  const std::string *id = corvane::manager_header(m, "ActionID");
  return id && !id->empty() ? "ActionID: " + *id + "\r\n" : std::string();
}

}  // namespace

namespace corvane {

bool manager_parse_line(std::string_view line, std::pair<std::string, std::string> *header) {
  // Splits at the first colon only, so "To: sip:bob" gives "To" and "sip:bob". An empty value is
  // accepted, an empty key is not.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view key = trim(line.substr(0, colon));
  if (key.empty()) return false;
  header->first.assign(key);
  header->second.assign(trim(line.substr(colon + 1)));
  return true;
}

// Reads one action, up to the first blank line after a header; anything beyond it is ignored.
// Lines may end in "\r\n" or "\n", lines without a usable key are dropped, and repeated headers
// are kept in order. Returns false when no header was found.
bool manager_parse_action(std::string_view text, cvn_manmsg *out) {
  out->headers.clear();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (out->headers.empty()) continue;  // blank lines before the first header are skipped
      break;
    }
    std::pair<std::string, std::string> h;
    if (manager_parse_line(line, &h)) out->headers.push_back(std::move(h));
  }
  return !out->headers.empty();
}

const std::string *manager_header(const cvn_manmsg &m, std::string_view name) {
  for (const auto &[key, value] : m.headers)
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) return &value;
  return nullptr;
}

// Unknown or empty words add no bits, so a text without a known class gives 0, which admits only
// actions that need no class.
unsigned int manager_parse_classes(const std::string &text) {
  static const std::pair<const char *, unsigned int> classes[] = {
      {"system", EVENT_FLAG_SYSTEM}, {"call", EVENT_FLAG_CALL},    {"originate", EVENT_FLAG_ORIGINATE},
      {"module", EVENT_FLAG_MODULE}, {"all", MANAGER_ALL_CLASSES},
  };
  unsigned int mask = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string word(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    for (const auto &[name, bits] : classes)
      if (strcasecmp(word.c_str(), name) == 0) mask |= bits;
  }
  return mask;
}

// `fields` must be complete lines, each with its own "\r\n", because only the blank line that ends
// the block is added here. A null `message` leaves out the Message line.
void manager_respond(cvn_mansession *s, const cvn_manmsg &m, const char *response, const char *message,
                     const std::string &fields) {
  std::string block = std::string("Response: ") + response + "\r\n" + action_id_line(m);
  if (message) block += std::string("Message: ") + message + "\r\n";
  block += fields;
  block += "\r\n";
  s->write_block(0, std::string(), block);
}

void manager_dispatch(cvn_mansession *s, const cvn_manmsg &m) {
  const std::string *name = manager_header(m, "Action");
  if (!name || name->empty()) {
    manager_respond(s, m, mantext::ERROR, mantext::MISSING_ACTION);
    return;
  }
  action_registry &r = registry();
  std::shared_ptr<action_entry> entry;
  bool denied = false;
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.actions.find(*name);
    if (it != r.actions.end()) {
      unsigned int need = static_cast<unsigned int>(it->second->authority);
      // All required bits must be present: need 3 with permission 1 gives 1, which is not 3, so it
      // is refused. An authority of 0 passes for any session.
      if ((s->write_perm & need) != need) {
        denied = true;
      } else {
        entry = it->second;
        // Counted under the same lock as the lookup, so cvn_manager_unregister either removes the
        // action before it is found or sees this run and waits for it.
        ++entry->running;
      }
    }
  }
  if (!entry) {
    manager_respond(s, m, mantext::ERROR, denied ? mantext::PERMISSION_DENIED : mantext::UNKNOWN_ACTION);
    return;
  }
  // Called unlocked, so a slow handler does not hold up other sessions and a handler may itself
  // dispatch or register actions.
  entry->func(s, &m);
  std::lock_guard<std::mutex> g(r.lock);
  if (--entry->running == 0) r.idle.notify_all();
}

std::vector<std::pair<std::string, int>> manager_actions(void) {
  action_registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  std::vector<std::pair<std::string, int>> out;
  for (const auto &[name, entry] : r.actions) out.emplace_back(name, entry->authority);
  return out;
}

std::vector<std::string> manager_hooks(void) {
  hook_list &h = hooks();
  std::lock_guard<std::mutex> g(h.lock);
  std::vector<std::string> out;
  for (const cvn_manager_custom_hook *hook : h.hooks) out.push_back(hook->file ? hook->file : "");
  return out;
}

}  // namespace corvane

extern "C" {

int cvn_manager_register2(const char *action, int authority, cvn_manager_action_fn func, void *, const char *,
                          const char *) {
  if (!action || !*action || !func) return -1;
  auto entry = std::make_shared<action_entry>();
  entry->name = action;
  entry->authority = authority;
  entry->func = func;
  action_registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // The first registration stays in place; a second under an equal name is refused, not swapped
  // in.
  if (!r.actions.emplace(action, entry).second) {
    cvn_log(LOG_WARNING, corvane::mantext::LOG_ACTION_TAKEN, action);
    return -1;
  }
  return 0;
}

int cvn_manager_unregister(const char *action) {
  if (!action) return -1;
  action_registry &r = registry();
  std::unique_lock<std::mutex> g(r.lock);
  auto it = r.actions.find(action);
  if (it == r.actions.end()) return -1;
  std::shared_ptr<action_entry> entry = it->second;
  // Erased before the wait, so no new run can begin while the old ones finish. The local
  // shared_ptr keeps the entry alive for the count. Once this returns, the handler is no longer
  // running, and a handler that unregistered its own action would wait for itself.
  r.actions.erase(it);
  r.idle.wait(g, [&] { return entry->running == 0; });
  return 0;
}

// Never returns null. A found value points into the message and is valid only while that message
// stays unchanged.
const char *cvnman_get_header(const struct cvn_manmsg *m, const char *var) {
  if (!m || !var) return "";
  const std::string *v = corvane::manager_header(*m, var);
  return v ? v->c_str() : "";
}

void cvnman_send_ack(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *msg) {
  if (s && m) corvane::manager_respond(s, *m, corvane::mantext::SUCCESS, msg);
}

void cvnman_send_ack_fields(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *msg, const char *fields) {
  if (s && m) corvane::manager_respond(s, *m, corvane::mantext::SUCCESS, msg, fields ? fields : "");
}

void cvnman_send_error(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *error) {
  if (s && m) corvane::manager_respond(s, *m, corvane::mantext::ERROR, error ? error : "");
}

void cvnman_send_event(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *event, const char *fields) {
  if (!s || !m || !event) return;
  std::string block = std::string("Event: ") + event + "\r\n" + action_id_line(*m) + (fields ? fields : "") + "\r\n";
  s->write_block(0, event, block);
}

void cvn_manager_register_hook(struct cvn_manager_custom_hook *hook) {
  if (!hook) return;
  hook_list &h = hooks();
  std::lock_guard<std::mutex> g(h.lock);
  // Adding a hook twice has no effect, so it gets each event once. The list stores the caller's
  // pointer, so the hook must stay alive until it is unregistered.
  if (std::find(h.hooks.begin(), h.hooks.end(), hook) == h.hooks.end()) h.hooks.push_back(hook);
}

void cvn_manager_unregister_hook(struct cvn_manager_custom_hook *hook) {
  hook_list &h = hooks();
  std::unique_lock<std::mutex> g(h.lock);
  h.hooks.erase(std::remove(h.hooks.begin(), h.hooks.end(), hook), h.hooks.end());
  // Waits until no event is being delivered to any hook, since a delivery may hold an older copy
  // of the list that still has this one. A helper must therefore not unregister a hook while
  // handling an event.
  h.idle.wait(g, [&] { return h.calls == 0; });
}

// Runs the action on the calling thread and hands its output to the hook's helper. The result 0
// means that the text was parsed and dispatched; a refused or unknown action is reported only in
// the response. The session lives on this stack, so a handler must not keep it.
int cvn_hook_send_action(struct cvn_manager_custom_hook *hook, const char *msg) {
  if (!hook || !msg) return -1;
  if (corvane::hook_action_observer_fn observer = corvane::hooked_hook_action_observer()) observer(msg);
  cvn_manmsg m;
  if (!corvane::manager_parse_action(msg, &m)) return -1;
  hook_session s(hook);
  corvane::manager_dispatch(&s, m);
  return 0;
}

int cvn_manager_event(int category, const char *event, const char *fmt, ...) {
  if (!event) return -1;
  std::string fields;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    // Measuring uses up a va_list, so the first pass works on a copy and the second on the
    // original.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
      fields.resize(static_cast<size_t>(n) + 1);
      vsnprintf(fields.data(), fields.size(), fmt, ap);
      fields.resize(static_cast<size_t>(n));
    }
    va_end(ap);
  }
  std::string block = std::string("Event: ") + event + "\r\n" + fields + "\r\n";
  hook_list &h = hooks();
  std::vector<cvn_manager_custom_hook *> now;
  {
    std::lock_guard<std::mutex> g(h.lock);
    now = h.hooks;
    // Taking the list and raising the count in one locked step leaves no gap in which a hook could
    // be unregistered yet still be called. Helpers then run unlocked and may send events
    // themselves; a hook added meanwhile first sees the next event.
    ++h.calls;
  }
  for (cvn_manager_custom_hook *hook : now) {
    if (!hook->helper) continue;
    // A fresh copy for each hook, so a helper that writes into its buffer does not alter what the
    // next one receives.
    std::vector<char> body(block.begin(), block.end());
    body.push_back('\0');
    hook->helper(category, event, body.data());
  }
  {
    std::lock_guard<std::mutex> g(h.lock);
    if (--h.calls == 0) h.idle.notify_all();
  }
  corvane::manager_listener_broadcast(category, block);
  return 0;
}

}  // extern "C"

namespace {

int action_ping(cvn_mansession *s, const cvn_manmsg *m) {
  cvnman_send_ack(s, m, corvane::mantext::PONG);
  return 0;
}

// Ping is the host's own and needs no class; it lives as long as the process.
const bool ping_registered = (cvn_manager_register2("Ping", 0, action_ping, nullptr, nullptr, nullptr), true);

}  // namespace
