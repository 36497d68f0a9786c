// The module loader: opens a module file, finds the descriptor its constructor registered, runs
// the descriptor's entry points and closes the file again. One operation runs at a time, so a
// module never sees its load, reload and unload overlap; listing takes only the list lock and
// may run while an operation is in progress.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "module_loader.h"

#ifndef CORVANE_MODULE_DIR
#define CORVANE_MODULE_DIR "modules"
#endif

namespace corvane {
namespace {

struct loaded_module {
  const cvn_module_info *info;
  void *handle;      // null for a module linked into the process
  std::string file;  // the resolved path it was opened from
};

struct loader {
  std::recursive_mutex op_lock;  // serialises load, reload and unload
  std::mutex list_lock;
  std::vector<loaded_module> modules;    // in load order; guarded by list_lock
  std::string dir = CORVANE_MODULE_DIR;  // guarded by list_lock
};

loader &ldr() {
  static loader *l = new loader;  // outlives modules closed by exit handlers
  return *l;
}

std::string resolve_path(const std::string &file) {
  std::string path = file.find('/') == std::string::npos ? module_dir() + "/" + file : file;
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

// The handle of the object that holds `info`, or null when it is not in an opened object.
// The reference taken by the lookup is returned at once: the caller already holds one.
void *owner_handle(const cvn_module_info *info) {
  Dl_info di;
  if (!dladdr(info, &di) || !di.dli_fname) return nullptr;
  void *h = dlopen(di.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h;
}

bool is_loaded(const loader &l, const cvn_module_info *info) {
  return std::any_of(l.modules.begin(), l.modules.end(), [info](const loaded_module &m) { return m.info == info; });
}

// The loaded module of that name (descriptor names compare without regard to case).
std::vector<loaded_module>::iterator find_by_name(loader &l, const std::string &name) {
  return std::find_if(l.modules.begin(), l.modules.end(), [&name](const loaded_module &m) {
    return m.info->name && strcasecmp(m.info->name, name.c_str()) == 0;
  });
}

// Runs the module's unload, then closes its file (the module's destructors run here).
void unload_entry(const loaded_module &m) {
  if (m.info->unload) m.info->unload();
  if (m.handle) dlclose(m.handle);
}

void set_error(std::string *error, const std::string &text) {
  if (error) *error = text;
}

// Runs the descriptor's load. On success the module joins the list; otherwise its unload is
// called after a failure (so whatever the load did is torn down) and the caller closes the file.
module_status run_load(loader &l, const cvn_module_info *info, void *handle, const std::string &file,
                       std::string *error) {
  {
    std::lock_guard<std::mutex> g(l.list_lock);
    if (info->name && find_by_name(l, info->name) != l.modules.end()) {
      set_error(error, "a module of that name is loaded");
      return module_status::already_loaded;
    }
  }
  int res = info->load ? info->load() : CVN_MODULE_LOAD_SUCCESS;
  if (res == CVN_MODULE_LOAD_SUCCESS) {
    std::lock_guard<std::mutex> g(l.list_lock);
    l.modules.push_back(loaded_module{info, handle, file});
    return module_status::ok;
  }
  if (res < 0) {
    if (info->unload) info->unload();
    set_error(error, "its load failed");
    return module_status::load_failed;
  }
  set_error(error, "its load declined");
  return module_status::declined;
}

}  // namespace

void module_dir_set(const std::string &dir) {
  loader &l = ldr();
  std::lock_guard<std::mutex> g(l.list_lock);
  l.dir = dir;
}

std::string module_dir(void) {
  loader &l = ldr();
  std::lock_guard<std::mutex> g(l.list_lock);
  return l.dir;
}

module_status module_load(const std::string &file, std::string *error) {
  loader &l = ldr();
  std::lock_guard<std::recursive_mutex> op(l.op_lock);
  std::string path = resolve_path(file);
  if (access(path.c_str(), F_OK) != 0) {
    set_error(error, "no such file " + path);
    return module_status::not_found;
  }
  {
    std::lock_guard<std::mutex> g(l.list_lock);
    if (std::any_of(l.modules.begin(), l.modules.end(), [&path](const loaded_module &m) { return m.file == path; })) {
      set_error(error, "the file is loaded");
      return module_status::already_loaded;
    }
  }
  dlerror();
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    set_error(error, why ? why : "cannot open");
    return module_status::open_failed;
  }
  const cvn_module_info *info = nullptr;
  for (const cvn_module_info *candidate : module_registered()) {
    std::lock_guard<std::mutex> g(l.list_lock);
    if (!is_loaded(l, candidate) && owner_handle(candidate) == handle) {
      info = candidate;
      break;
    }
  }
  if (!info) {
    dlclose(handle);
    set_error(error, "the file registered no module");
    return module_status::no_descriptor;
  }
  module_status st = run_load(l, info, handle, path, error);
  if (st != module_status::ok) dlclose(handle);
  return st;
}

module_status module_load_linked(const std::string &name) {
  loader &l = ldr();
  std::lock_guard<std::recursive_mutex> op(l.op_lock);
  for (const cvn_module_info *info : module_registered()) {
    if (!info->name || strcasecmp(info->name, name.c_str()) != 0) continue;
    {
      std::lock_guard<std::mutex> g(l.list_lock);
      if (is_loaded(l, info)) return module_status::already_loaded;
    }
    return run_load(l, info, nullptr, std::string(), nullptr);
  }
  return module_status::not_found;
}

module_status module_reload(const std::string &name) {
  loader &l = ldr();
  std::lock_guard<std::recursive_mutex> op(l.op_lock);
  const cvn_module_info *info;
  {
    std::lock_guard<std::mutex> g(l.list_lock);
    auto it = find_by_name(l, name);
    if (it == l.modules.end()) return module_status::not_found;
    info = it->info;
  }
  if (info->reload && info->reload() != 0) return module_status::reload_failed;
  return module_status::ok;
}

std::vector<std::string> module_reload_all(void) {
  loader &l = ldr();
  std::lock_guard<std::recursive_mutex> op(l.op_lock);
  std::vector<loaded_module> modules;
  {
    std::lock_guard<std::mutex> g(l.list_lock);
    modules = l.modules;
  }
  std::vector<std::string> failed;
  for (const loaded_module &m : modules)
    if (m.info->reload && m.info->reload() != 0) failed.push_back(m.info->name ? m.info->name : "");
  return failed;
}

module_status module_unload(const std::string &name) {
  loader &l = ldr();
  std::lock_guard<std::recursive_mutex> op(l.op_lock);
  std::unique_lock<std::mutex> g(l.list_lock);
  auto it = find_by_name(l, name);
  if (it == l.modules.end()) return module_status::not_found;
  loaded_module m = *it;
  l.modules.erase(it);
  g.unlock();
  unload_entry(m);
  return module_status::ok;
}

void module_unload_all(void) {
  loader &l = ldr();
  std::lock_guard<std::recursive_mutex> op(l.op_lock);
  for (;;) {
    std::unique_lock<std::mutex> g(l.list_lock);
    if (l.modules.empty()) return;
    loaded_module m = l.modules.back();
    l.modules.pop_back();
    g.unlock();
    unload_entry(m);
  }
}

std::vector<module_summary> module_list(void) {
  loader &l = ldr();
  std::lock_guard<std::mutex> g(l.list_lock);
  std::vector<module_summary> out;
  for (const loaded_module &m : l.modules)
    out.push_back(module_summary{m.info->name ? m.info->name : "", m.info->description ? m.info->description : "",
                                 m.file, m.info->flags, m.info->load_pri, 0});
  return out;
}

}  // namespace corvane
