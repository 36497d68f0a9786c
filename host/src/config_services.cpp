// The host modules whose configuration files other modules hook: the SIP driver loads sip.conf
// and users.conf, the voicemail module voicemail.conf and users.conf. Each loads its files when
// the host starts and at every host reload, and after each successful load hands every hook on
// that (module, file) pair its own copy.
#include <cstring>

#include "config_hooks.h"
#include "config_services.h"
#include "corvane/config.h"
#include "host_services.h"
#include "voicemail_internal.h"

namespace corvane {
namespace {

struct config_module {
  const char *module;
  const char *files[2];
};

const config_module config_modules[] = {
    {CONFIG_MODULE_SIP, {"sip.conf", "users.conf"}},
    {CONFIG_MODULE_VOICEMAIL, {"voicemail.conf", "users.conf"}},
};

const config_module *module_named(const char *module) {
  for (const config_module &m : config_modules)
    if (module && !strcmp(m.module, module)) return &m;
  return nullptr;
}

int load_all(const char *module) {
  const config_module *m = module_named(module);
  for (const char *file : m->files) config_module_load_file(m->module, file);
  return 0;
}

int sip_start(const host_paths &) { return load_all(CONFIG_MODULE_SIP); }
int sip_reload(void) { return load_all(CONFIG_MODULE_SIP); }
int voicemail_start(const host_paths &) { return load_all(CONFIG_MODULE_VOICEMAIL); }
int voicemail_reload(void) { return load_all(CONFIG_MODULE_VOICEMAIL); }

}  // namespace

int config_module_load_file(const char *module, const char *filename) {
  cvn_config *cfg = cvn_config_load2(filename, module, 0);
  if (!cfg || cfg == CONFIG_STATUS_FILEINVALID) return -1;
  // The voicemail store knows the mailboxes of the voicemail module's own file.
  if (!strcmp(module, CONFIG_MODULE_VOICEMAIL) && !strcmp(filename, "voicemail.conf")) vm_mailboxes_configure(cfg);
  config_hooks_fire(module, filename, cfg);
  cvn_config_destroy(cfg);
  return 0;
}

int config_module_reload(const char *module) {
  if (!module_named(module)) return -1;
  return load_all(module);
}

}  // namespace corvane

CORVANE_HOST_SERVICE(sip_config_service, corvane::CONFIG_MODULE_SIP, 60, corvane::sip_start, nullptr,
                     corvane::sip_reload);
CORVANE_HOST_SERVICE(voicemail_config_service, corvane::CONFIG_MODULE_VOICEMAIL, 61, corvane::voicemail_start, nullptr,
                     corvane::voicemail_reload);
