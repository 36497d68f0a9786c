// Phones, lines and users: start-up, reload of the module's own file, and shutdown of the
// subsystem.
#include "phone_auth_guard.h"
#include "phone_users.h"

#include "corvane/config.h"
#include "corvane/pbx.h"
#include "phone_documents.h"
#include "phone_file_version.h"
#include "phone_settings.h"
#include "phone_user_config.h"
#include "phone_user_texts.h"
#include "phone_users_admin.h"
#include "phone_users_manager.h"
#include "scoped_lock.h"

PHONE_FILE_VERSION("phone_users.cpp", "$Revision: 363 $")

namespace {

// The hooks on the host's files, registered in this order and removed in the same order.
struct config_hook {
  const char *name;
  const char *filename;
  const char *module;
  config_hook_cb callback;
};

const config_hook config_hooks[] = {
    {PHONE_HOOK_SIP, PHONE_SIP_CONF, PHONE_SIP_MODULE, sip_config_hook_cb},
    {PHONE_HOOK_USERS_SIP, PHONE_USERS_CONF, PHONE_SIP_MODULE, users_sip_config_hook_cb},
    {PHONE_HOOK_VOICEMAIL, PHONE_VOICEMAIL_CONF, PHONE_VOICEMAIL_MODULE, voicemail_config_hook_cb},
    {PHONE_HOOK_USERS_VOICEMAIL, PHONE_USERS_CONF, PHONE_VOICEMAIL_MODULE, users_voicemail_config_hook_cb},
};

}  // namespace

int phone_users_init(const char *filename) {
  if (phone_user_store_create()) return -1;
  phone_users_cli_register();
  for (const config_hook &h : config_hooks) cvn_config_hook_register(h.name, h.filename, h.module, 0, h.callback);
  phone_users_manager_register();
  phone_user_db_restore();
  phone_user_load_config(filename);
  return 0;
}

int phone_user_load_config(const char *filename) {
  // The file is read outside every lock. The copy kept from the last load stays until this one
  // has loaded: when it cannot be used, the run below still applies the host's files with it.
  cvn_config *cfg = cvn_config_load2(filename, PHONE_MODULE_NAME, 0);
  phone_scoped_lock settings(&module_cfg_lock);
  phone_scoped_lock guard(&users_cfg_lock);
  phone_users_cfg_offer(cfg, filename);
  process_phone_config();
  phone_contacts_cache_clear();
  return 0;
}

int phone_users_shutdown(void) {
  phone_users_cli_unregister();
  for (const config_hook &h : config_hooks) cvn_config_hook_unregister(h.name);
  phone_users_manager_unregister();
  phone_users_cfg_destroy_all();
  phone_contacts_cache_free();
  phone_auth_guard_reset();
  phone_user_config_files_clear();
  cvn_context_destroy(nullptr, PHONE_USERS_REGISTRAR);
  phone_user_store_release();
  return 0;
}
