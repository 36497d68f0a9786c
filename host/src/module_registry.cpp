// Module descriptors and source-file versions as the modules' constructors register them, and the
// host's option word. Registration happens while a module file is being opened or closed, so the
// tables are built on first use and never depend on static initialisation order.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "module_loader.h"

namespace corvane {
namespace {

struct registry {
  std::mutex lock;
  std::vector<const cvn_module_info *> modules;      // guarded by lock
  std::map<std::string, std::string> file_versions;  // guarded by lock
};

registry &reg() {
  static registry *r = new registry;  // outlives every module destructor run at exit
  return *r;
}

std::atomic<unsigned int> option_word{0};

}  // namespace

void options_set(unsigned int bits) { option_word.fetch_or(bits); }
void options_clear(unsigned int bits) { option_word.fetch_and(~bits); }

std::vector<const cvn_module_info *> module_registered(void) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  return r.modules;
}

std::map<std::string, std::string> file_versions(void) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  return r.file_versions;
}

}  // namespace corvane

extern "C" {

void cvn_module_register(const struct cvn_module_info *info) {
  if (!info) return;
  corvane::registry &r = corvane::reg();
  std::lock_guard<std::mutex> g(r.lock);
  if (std::find(r.modules.begin(), r.modules.end(), info) == r.modules.end()) r.modules.push_back(info);
}

void cvn_module_unregister(const struct cvn_module_info *info) {
  corvane::registry &r = corvane::reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.modules.erase(std::remove(r.modules.begin(), r.modules.end(), info), r.modules.end());
}

void cvn_register_file_version(const char *file, const char *version) {
  if (!file) return;
  corvane::registry &r = corvane::reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.file_versions[file] = version ? version : "";
}

void cvn_unregister_file_version(const char *file) {
  if (!file) return;
  corvane::registry &r = corvane::reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.file_versions.erase(file);
}

unsigned int cvn_options(void) { return corvane::option_word.load(); }

}  // extern "C"
