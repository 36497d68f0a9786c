// The module's global settings (the `general` section of res_moravi_phone.conf) and the
// authentication flag word built from them.
#pragma once

#include <cstdint>
#include <string>

#include "scoped_lock.h"

#define AUTH_FLAG_USER 0x01u
#define AUTH_FLAG_PIN 0x02u
#define AUTH_FLAG_GLOBALPIN 0x04u
#define AUTH_FLAG_MAC 0x08u
#define AUTH_FLAG_USERLIST_GLOBALPIN 0x10u

// The file whose `general` section holds the settings and whose other sections describe phones
// and lines; also the asking module's name given to the configuration loader.
inline constexpr const char *PHONE_CONFIG_FILE = "res_moravi_phone.conf";
inline constexpr const char *PHONE_MODULE_NAME = "res_moravi_phone";

struct phone_module_config {
  uint32_t auth_flags;
  int service_discovery_enabled;
  char globalpin[256];
  char registration_address[512];
  char registration_port[10];
  char service_name[128];
  char message_context[80];
  // Empty before the first successful read (a first load without a settings file): an empty
  // served directory means that no file is served.
  char file_directory[4096];
  char firmware_url_prefix[4096];
  char firmware_config_file[4096];
  char firmware_package_directory[4096];
};

// module_cfg_lock is re-entrant; docs/architecture.md has its place in the lock order.
extern phone_mutex module_cfg_lock;
extern phone_module_config module_cfg PHONE_GUARDED_BY(module_cfg_lock);

// The dialplan context that routes phone messages, as the last read of the settings left it. It
// is kept apart under its own small lock, taken after the settings lock and never before another,
// so that a reply being sent does not wait for a reload holding the settings lock.
std::string phone_settings_message_context(void);

// Rereads the `general` section. 0 when the file was read; -1 when it is missing or invalid, in
// which case nothing changes and no flag word is handed to the session layer.
int load_config(void);

// The CLI entries "moravi_phones show settings" and "moravi_phones show version".
struct cvn_cli_entry;
extern struct cvn_cli_entry phone_settings_cli[2];
