// Reading corvane.conf and loading the modules its [modules] section names, in order.
#include "host_boot.h"

#include <strings.h>

#include <string>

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

// Frees the config on either way out of the function below. It is built only after the null and
// CONFIG_STATUS_FILEINVALID checks, because neither of those values is a loaded config to destroy.
struct config_holder {
  cvn_config *cfg;
  ~config_holder() { cvn_config_destroy(cfg); }
};

}  // namespace

int host_boot_modules(void) {
  cvn_config *loaded = cvn_config_load2(HOST_CONFIG_FILE, HOST_CONFIG_OWNER, 0);
  if (!loaded) {
    cvn_log(LOG_WARNING, NO_HOST_CONFIG_TEXT, HOST_CONFIG_FILE);
    // Zero lets run_host go on and report itself booted without modules; the -1 below makes it
    // shut down with status 1.
    return 0;
  }
  if (loaded == CONFIG_STATUS_FILEINVALID) {
    cvn_log(LOG_ERROR, BAD_HOST_CONFIG_TEXT, HOST_CONFIG_FILE);
    return -1;
  }
  config_holder holder{loaded};
  // Set before the loop, so it applies to each load line even when [directories] comes later in
  // the file. A missing or empty value leaves the module directory untouched.
  if (const char *dir = cvn_variable_retrieve(loaded, "directories", "moduledir"); dir && *dir) module_dir_set(dir);
  for (char *cat = cvn_category_browse(loaded, nullptr); cat; cat = cvn_category_browse(loaded, cat)) {
    if (strcasecmp(cat, "modules") != 0) continue;
    for (cvn_variable *v = cvn_variable_browse(loaded, cat); v; v = v->next) {
      if (strcasecmp(v->name, "load") != 0) continue;
      std::string why;
      // A failure is logged with its reason and the loop goes on, so the result is still 0.
      if (module_load(v->value, &why) == module_status::ok)
        cvn_log(LOG_NOTICE, MODULE_LOADED_TEXT, v->value);
      else
        cvn_log(LOG_ERROR, MODULE_FAILED_TEXT, v->value, why.c_str());
    }
  }
  return 0;
}

}  // namespace corvane
