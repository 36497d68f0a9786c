// Dialplan functions ("NAME(args)") and variables: the function registry, reading and writing
// functions, and the host's global and per-channel variables.
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/channel.h"
#include "corvane/logger.h"
#include "corvane/manager.h"
#include "corvane/pbx.h"
#include "corvane/strings.h"
#include "dialplan_vars.h"
#include "msg_internal.h"

namespace {

using corvane::ci_less;

// The map keeps the pointers handed to register, not copies, so a registered struct has to stay
// alive until it is unregistered.
struct func_registry {
  // Recursive because a running function may itself read, write or register functions on the same
  // thread; a plain mutex would deadlock there.
  std::recursive_mutex lock;  // guards funcs; held while a function runs so unregistering waits for it
  std::map<std::string, cvn_custom_function *, ci_less> funcs;
};

// Built on first use, so registrations made while other files' statics are initialised, such as
// MESSAGE's, find a working registry.
func_registry &funcs() {
  static func_registry *r = new func_registry;  // never destroyed
  return *r;
}

// Channels are keyed by address alone and the pointer is never followed. A channel has an entry
// only while it has at least one variable.
struct var_store {
  std::mutex lock;  // guards both maps
  std::map<std::string, std::string, ci_less> globals;
  std::map<const cvn_channel *, std::map<std::string, std::string, ci_less>> channels;
};

var_store &vars() {
  static var_store *v = new var_store;  // never destroyed
  return *v;
}

// Splits "NAME(args)" into name and args; false when the text is not of that form.
bool split_function(const char *function, std::string &name, std::string &args) {
  if (!function) return false;
  const char *open = strchr(function, '(');
  size_t len = strlen(function);
  // The name ends at the first "(" and the last character must be ")", so "A(b(c))" gives "A" and
  // "b(c)". "A()" passes with empty args; "(x)" is refused for its empty name.
  if (!open || open == function || len < 2 || function[len - 1] != ')') return false;
  name.assign(function, static_cast<size_t>(open - function));
  args.assign(open + 1, function + len - 1);
  return true;
}

constexpr const char VARSET_EVENT[] = "VarSet";
constexpr const char VARSET_FIELDS[] = "Channel: %s\r\nVariable: %s\r\nValue: %s\r\n";

// A null channel selects the globals. An empty value deletes the variable, so no stored value is
// ever empty.
void store_set(const cvn_channel *chan, const std::string &name, const std::string &value) {
  var_store &v = vars();
  std::lock_guard<std::mutex> g(v.lock);
  auto &store = chan ? v.channels[chan] : v.globals;
  if (value.empty())
    store.erase(name);
  else
    store[name] = value;
  // Looking the channel up above creates its entry even when there is nothing to erase; this
  // removes it again. `store` dangles afterwards, so this stays the last step.
  if (chan && store.empty()) v.channels.erase(chan);
}

}  // namespace

extern "C" {

int cvn_custom_function_register(struct cvn_custom_function *acf) {
  if (!acf || !acf->name || !*acf->name) return -1;
  func_registry &r = funcs();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  // emplace leaves an existing entry alone: the first registration of a name wins, and registering
  // the same struct twice fails too.
  if (!r.funcs.emplace(acf->name, acf).second) {
    cvn_log(LOG_WARNING, "Dialplan function '%s' is already registered.\n", acf->name);
    return -1;
  }
  return 0;
}

// Blocks while a function runs on another thread; once it returns, no call made through the
// registry is still inside this one.
int cvn_custom_function_unregister(struct cvn_custom_function *acf) {
  if (!acf || !acf->name) return -1;
  func_registry &r = funcs();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  auto it = r.funcs.find(acf->name);
  // Comparing the pointer keeps a struct that was refused as a duplicate from removing the one
  // that holds the name.
  if (it == r.funcs.end() || it->second != acf) return -1;
  r.funcs.erase(it);
  return 0;
}

// On failure the workspace holds an empty string, provided there is one with room for a byte.
int cvn_func_read(struct cvn_channel *chan, const char *function, char *workspace, size_t len) {
  if (!workspace || len == 0) return -1;
  workspace[0] = '\0';
  std::string name, args;
  if (!split_function(function, name, args)) {
    cvn_log(LOG_WARNING, "Function '%s' is not of the form NAME(args).\n", function ? function : "");
    return -1;
  }
  func_registry &r = funcs();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  auto it = r.funcs.find(name);
  if (it == r.funcs.end() || !it->second->read) {
    cvn_log(LOG_WARNING, "No readable dialplan function '%s'.\n", name.c_str());
    return -1;
  }
  // The function takes its arguments as a mutable char pointer, so it gets its own terminated
  // copy.
  std::vector<char> data(args.begin(), args.end());
  data.push_back('\0');
  int res = it->second->read(chan, name.c_str(), data.data(), workspace, len);
  // Terminates the result even if the function filled all `len` bytes.
  workspace[len - 1] = '\0';
  if (res != 0) workspace[0] = '\0';
  return res == 0 ? 0 : -1;
}

// Any non-zero result of the function becomes -1, and a null value reaches it as "".
int cvn_func_write(struct cvn_channel *chan, const char *function, const char *value) {
  std::string name, args;
  if (!split_function(function, name, args)) return -1;
  func_registry &r = funcs();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  auto it = r.funcs.find(name);
  if (it == r.funcs.end() || !it->second->write) {
    cvn_log(LOG_WARNING, "No writable dialplan function '%s'.\n", name.c_str());
    return -1;
  }
  std::vector<char> data(args.begin(), args.end());
  data.push_back('\0');
  return it->second->write(chan, name.c_str(), data.data(), value ? value : "") == 0 ? 0 : -1;
}

int cvn_setvar_helper(struct cvn_channel *chan, const char *name, const char *value) {
  if (!name || !*name) return -1;
  std::string fname, args;
  // A name such as "MESSAGE(body)" goes to that function instead of the store, and no VarSet event
  // is raised here.
  if (split_function(name, fname, args)) return cvn_func_write(chan, name, value);
  // store_set has released the store's lock by the time the event goes out. Deleting with an empty
  // value raises the event too, with an empty Value.
  store_set(chan, name, value ? value : "");
  // A call's variables are told to the manager as they change, after the store holds them.
  if (chan)
    cvn_manager_event(EVENT_FLAG_CALL, VARSET_EVENT, VARSET_FIELDS, cvn_channel_name(chan), name, value ? value : "");
  return 0;
}

// Looks in one store only: a channel lookup does not fall back to the globals, and function names
// are not evaluated. An unset variable gives -1 and an empty buffer.
int cvn_getvar_helper(struct cvn_channel *chan, const char *name, char *buf, size_t len) {
  if (!buf || len == 0) return -1;
  buf[0] = '\0';
  if (!name) return -1;
  var_store &v = vars();
  std::lock_guard<std::mutex> g(v.lock);
  const std::map<std::string, std::string, ci_less> *store = &v.globals;
  if (chan) {
    auto c = v.channels.find(chan);
    if (c == v.channels.end()) return -1;
    store = &c->second;
  }
  auto it = store->find(name);
  if (it == store->end()) return -1;
  // Copied while the lock is held, since another thread could change the value. Longer text is cut
  // to fit: "hello" with `len` 4 gives "hel".
  cvn_copy_string(buf, it->second.c_str(), len);
  return 0;
}

}  // extern "C"

namespace corvane {

// The name is stored as it stands, even in the form "NAME(args)", and an empty value still
// deletes.
void channel_var_set_quiet(const cvn_channel *chan, const std::string &name, const std::string &value) {
  if (!chan || name.empty()) return;
  store_set(chan, name, value);
}

// Without this, a later channel allocated at the same address would inherit the old variables.
void channel_vars_forget(const cvn_channel *chan) {
  var_store &v = vars();
  std::lock_guard<std::mutex> g(v.lock);
  v.channels.erase(chan);
}

// Returns a snapshot, so the caller can walk it without the lock. A channel without variables
// gives an empty list.
std::vector<std::pair<std::string, std::string>> channel_vars_copy(const cvn_channel *chan) {
  var_store &v = vars();
  std::lock_guard<std::mutex> g(v.lock);
  std::vector<std::pair<std::string, std::string>> out;
  auto c = v.channels.find(chan);
  if (c != v.channels.end())
    for (const auto &[name, value] : c->second) out.emplace_back(name, value);
  return out;
}

// Message runs fall back to this when a name is not among their own variables.
std::string global_var_get(const std::string &name) {
  var_store &v = vars();
  std::lock_guard<std::mutex> g(v.lock);
  auto it = v.globals.find(name);
  return it == v.globals.end() ? std::string() : it->second;
}

}  // namespace corvane
