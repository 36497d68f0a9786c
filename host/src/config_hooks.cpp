// The configuration-hook registry. Firing holds the registry's re-entrant lock across the
// callbacks so that unregistering from another thread (a module's unload) waits for a callback of
// that module to return before the module's code can go away.
#include <mutex>
#include <string>
#include <vector>

#include "config_hooks.h"
#include "corvane/config.h"

namespace corvane {
namespace {

struct hook {
  std::string name;
  std::string filename;
  std::string module;
  int type;
  config_hook_cb cb;
  unsigned long id;  // tells a re-registered name from the one a firing took a snapshot of
};

struct registry {
  std::recursive_mutex lock;
  std::vector<hook> hooks;  // registration order
  unsigned long next_id = 1;
};

registry &reg() {
  static registry r;
  return r;
}

// Hooks run on the thread that loads the file, so the mark is the thread's own.
thread_local int host_reload_depth = 0;

}  // namespace

host_reload_scope::host_reload_scope() { ++host_reload_depth; }
host_reload_scope::~host_reload_scope() { --host_reload_depth; }

void config_hooks_fire(const char *module, const char *filename, const cvn_config *cfg) {
  if (!module || !filename || !cfg || cfg == CONFIG_STATUS_FILEINVALID) return;
  registry &r = reg();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  std::vector<hook> matching;
  for (const hook &h : r.hooks)
    if (h.module == module && h.filename == filename) matching.push_back(h);
  for (const hook &h : matching) {
    // A callback may have unregistered a later hook meanwhile.
    bool still = false;
    for (const hook &cur : r.hooks) still = still || cur.id == h.id;
    if (!still) continue;
    cvn_config *copy = config_copy(cfg);
    if (copy) h.cb(copy);
  }
}

std::vector<config_hook_info> config_hooks_list(void) {
  registry &r = reg();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  std::vector<config_hook_info> out;
  for (const hook &h : r.hooks) out.push_back({h.name, h.filename, h.module, h.type});
  return out;
}

}  // namespace corvane

extern "C" {

int cvn_config_hook_register(const char *name, const char *filename, const char *module, int hook_type,
                             config_hook_cb hook_cb) {
  if (!name || !filename || !module || !hook_cb) return -1;
  corvane::registry &r = corvane::reg();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  corvane::hook h{name, filename, module, hook_type, hook_cb, r.next_id++};
  // A name registered again replaces its earlier hook, keeping its place.
  for (corvane::hook &cur : r.hooks) {
    if (cur.name == name) {
      cur = h;
      return 0;
    }
  }
  r.hooks.push_back(h);
  return 0;
}

int cvn_config_hook_in_host_reload(void) { return corvane::host_reload_depth > 0 ? 1 : 0; }

void cvn_config_hook_unregister(const char *name) {
  if (!name) return;
  corvane::registry &r = corvane::reg();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  for (auto it = r.hooks.begin(); it != r.hooks.end(); ++it) {
    if (it->name == name) {
      r.hooks.erase(it);
      return;
    }
  }
}

}  // extern "C"
