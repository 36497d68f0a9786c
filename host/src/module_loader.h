// Host-private: the registry of module descriptors and source-file versions, the host's option
// word, and the loader that opens module files, runs their entry points and closes them again.
// Every function here is thread-safe; load, reload and unload run one at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "corvane/module.h"

namespace corvane {

// ---- option word ----
void options_set(unsigned int bits);
void options_clear(unsigned int bits);

// ---- descriptors and file versions ----

// Descriptors registered by code that is present in the process, in registration order.
std::vector<const cvn_module_info *> module_registered(void);
// Source file -> revision text, as the modules registered them.
std::map<std::string, std::string> file_versions(void);

// ---- loader ----

enum class module_status {
  ok,
  not_found,       // no such file, or no loaded module of that name
  already_loaded,  // the file or a module of the same name is loaded
  open_failed,     // the file is not a loadable object
  no_descriptor,   // the file registered no module descriptor
  declined,        // its load declined or skipped
  load_failed,     // its load reported failure (its unload has been called)
  reload_failed,   // its reload reported failure
};

struct module_summary {
  std::string name;
  std::string description;
  std::string file;  // the path it was opened from; empty for a module linked into the process
  unsigned int flags;
  int load_pri;
  int use_count;
};

// The directory that relative module file names are found in (the build's module directory
// until set).
void module_dir_set(const std::string &dir);
std::string module_dir(void);

// Opens `file` (relative to the module directory unless it holds a '/'), finds the descriptor it
// registered and calls its load. A load that fails is followed by its unload and the file is
// closed again. On failure `*error` (when given) holds the reason, dlopen's text included.
module_status module_load(const std::string &file, std::string *error = nullptr);
// Loads a module whose code is linked into the process (its descriptor registered at start-up).
module_status module_load_linked(const std::string &name);
// Calls the named module's reload.
module_status module_reload(const std::string &name);
// Reloads every loaded module in load order; the names of those whose reload failed.
std::vector<std::string> module_reload_all(void);
// Calls the named module's unload and closes its file.
module_status module_unload(const std::string &name);
// Unloads every module in reverse load order.
void module_unload_all(void);
// The loaded modules in load order.
std::vector<module_summary> module_list(void);

}  // namespace corvane
