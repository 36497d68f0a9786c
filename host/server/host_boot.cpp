// Reading corvane.conf and loading the modules its [modules] section names, in order.
#include "host_boot.h"

#include <strings.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "corvane/config.h"
#include "corvane/logger.h"
#include "module_loader.h"

namespace corvane {
namespace {

constexpr const char *HOST_CONFIG_OWNER = "corvane";
constexpr const char *NO_HOST_CONFIG_TEXT = "No %s in the configuration directory: no modules are loaded\n";
constexpr const char *BAD_HOST_CONFIG_TEXT = "%s cannot be read\n";
constexpr const char *MODULE_FAILED_TEXT = "Unable to load module %s: %s\n";
constexpr const char *MODULE_LOADED_TEXT = "Loaded module %s\n";
constexpr const char *BAD_MODULE_DIR_TEXT =
    "The module directory %s (moduledir of [directories] in %s) is not a directory: no modules are loaded\n";
constexpr const char *NO_PROGRAM_PATH_TEXT =
    "Unable to find the program's own file (%s): modules are looked for in %s\n";

// Frees the config on either way out of the function below. It is built only after the null and
// CONFIG_STATUS_FILEINVALID checks, because neither of those values is a loaded config to destroy.
struct config_holder {
  cvn_config *cfg;
  ~config_holder() { cvn_config_destroy(cfg); }
};

// The module directory when corvane.conf names none: CORVANE_MODULEDIR_FROM_BIN from the
// program's own folder, so that the build tree and an install each find their own module.
std::string default_module_dir(void) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    cvn_log(LOG_WARNING, NO_PROGRAM_PATH_TEXT, ec.message().c_str(), module_dir().c_str());
    return module_dir();
  }
  return (self.parent_path() / CORVANE_MODULEDIR_FROM_BIN).lexically_normal().string();
}

// A configured module directory: relative to the configuration directory unless absolute.
std::string configured_module_dir(const char *value) {
  std::filesystem::path dir(value);
  if (dir.is_relative() && cvn_config_CVN_CONFIG_DIR) dir = std::filesystem::path(cvn_config_CVN_CONFIG_DIR) / dir;
  return dir.lexically_normal().string();
}

}  // namespace

int host_boot_modules(void) {
  module_dir_set(default_module_dir());
  cvn_config *loaded = cvn_config_load2(HOST_CONFIG_FILE, HOST_CONFIG_OWNER, 0);
  if (!loaded) {
    cvn_log(LOG_WARNING, NO_HOST_CONFIG_TEXT, HOST_CONFIG_FILE);
    return 0;
  }
  if (loaded == CONFIG_STATUS_FILEINVALID) {
    cvn_log(LOG_ERROR, BAD_HOST_CONFIG_TEXT, HOST_CONFIG_FILE);
    return -1;
  }
  config_holder holder{loaded};
  if (const char *value = cvn_variable_retrieve(loaded, "directories", "moduledir"); value && *value) {
    const std::string dir = configured_module_dir(value);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      cvn_log(LOG_ERROR, BAD_MODULE_DIR_TEXT, dir.c_str(), HOST_CONFIG_FILE);
      return -1;
    }
    module_dir_set(dir);
  }
  for (char *cat = cvn_category_browse(loaded, nullptr); cat; cat = cvn_category_browse(loaded, cat)) {
    if (strcasecmp(cat, "modules") != 0) continue;
    for (cvn_variable *v = cvn_variable_browse(loaded, cat); v; v = v->next) {
      if (strcasecmp(v->name, "load") != 0) continue;
      std::string why;
      if (module_load(v->value, &why) == module_status::ok)
        cvn_log(LOG_NOTICE, MODULE_LOADED_TEXT, v->value);
      else
        cvn_log(LOG_ERROR, MODULE_FAILED_TEXT, v->value, why.c_str());
    }
  }
  return 0;
}

}  // namespace corvane
