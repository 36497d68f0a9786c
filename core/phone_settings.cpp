// The module's global settings: read from the `general` section of res_moravi_phone.conf at load
// and at every reload, and shown on the CLI.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "corvane/cli.h"
#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/module.h"
#include "corvane/strings.h"
#include "phone_message.h"
#include "phone_settings.h"
#include "phone_utils.h"
#include "scoped_lock.h"

// Loads the module's settings into one shared structure and hands parts of them on. load_config
// resets module_cfg to defaults and overlays the file's variables through apply_variable, all
// under module_cfg_lock. Two results then leave the structure: the message context goes to a
// separate copy with its own mutex, and the auth flags go to the message layer. The settings CLI
// handler reads module_cfg directly, so it takes the same lock.
phone_module_config module_cfg PHONE_GUARDED_BY(module_cfg_lock);
// load_module initialises this before its first load_config call, and unload_module destroys it
// last.
phone_mutex module_cfg_lock;

namespace {

constexpr const char *DEFAULT_SERVICE_NAME = "Moravi Phone Config Server";
constexpr const char *DEFAULT_REGISTRATION_PORT = "5060";
constexpr const char *DEFAULT_MESSAGE_CONTEXT = "tova_message_context";
constexpr const char *FIRMWARE_CONFIG_FILE_NAME = "moravi_phones_firmware.conf";
constexpr const char *MODULE_VERSION_LINE = "Moravi Phone Module for Corvane Version " MORAVI_MODULE_VERSION "\n";

template <size_t N>
void set_field(char (&field)[N], const char *value) {
  phone_copy_text(field, value, N);
}

// A directory or URL prefix that always ends in "/". An empty value stays empty: it names nothing.
template <size_t N>
void set_with_slash(char (&field)[N], const char *value) {
  std::string text = value;
  if (!text.empty() && text.back() != '/') text += '/';
  set_field(field, text.c_str());
}

// What reading [general] tells the administrator: a key or value it cannot use is named with its
// line, and the configuration authentication then in force is said once after the section.
constexpr const char *UNKNOWN_KEY_TEXT =
    "Configuration file res_moravi_phone.conf, line %d: '%s' is not a key of [general]; the line is ignored.\n";
constexpr const char *UNKNOWN_VALUE_TEXT =
    "Configuration file res_moravi_phone.conf, line %d: %s = %s is not one of %s; the line is ignored.\n";
constexpr const char *NOT_A_PORT_TEXT =
    "Configuration file res_moravi_phone.conf, line %d: registration_port = %s is not a port number; phones are "
    "given it as it stands.\n";
constexpr const char *NOT_A_TRUTH_WORD_TEXT =
    "Configuration file res_moravi_phone.conf, line %d: service_discovery_enabled = %s is neither yes nor no; "
    "service discovery is off.\n";
constexpr const char *AUTH_IN_FORCE_TEXT = "Configuration authentication in force: %s%s\n";
constexpr const char *AUTH_DISABLED_MEANS =
    " (a phone with a valid certificate gets the configuration of any user it names)";
constexpr const char *CONFIG_AUTH_VALUES = "mac_pin, mac_globalpin, mac, pin, globalpin, disabled";
constexpr const char *USERLIST_AUTH_VALUES = "disabled, globalpin";

// `config_auth` values and what each does to the flag word, applied in file order. False for a
// value outside the list, which changes nothing.
bool apply_config_auth(uint32_t &flags, const char *value) {
  if (!strcasecmp(value, "mac_pin"))
    flags |= 0x0b;
  else if (!strcasecmp(value, "mac_globalpin"))
    flags |= 0x0d;
  else if (!strcasecmp(value, "mac"))
    flags = (flags & ~AUTH_FLAG_USER) | AUTH_FLAG_MAC;
  else if (!strcasecmp(value, "pin"))
    flags |= 0x03;
  else if (!strcasecmp(value, "globalpin"))
    flags |= 0x05;
  else if (!strcasecmp(value, "disabled"))
    flags |= 0x01;
  else
    return false;
  return true;
}

bool apply_userlist_auth(uint32_t &flags, const char *value) {
  if (!strcasecmp(value, "disabled"))
    flags &= ~AUTH_FLAG_USERLIST_GLOBALPIN;
  else if (!strcasecmp(value, "globalpin"))
    flags |= AUTH_FLAG_USERLIST_GLOBALPIN;
  else
    return false;
  return true;
}

// The configuration authentication of a flag word as the settings show it ("" when none).
std::string config_auth_text(uint32_t flags) {
  char auth[128];
  snprintf(auth, sizeof auth, "%s%s%s%s", flags & AUTH_FLAG_MAC ? "mac" : "", flags & AUTH_FLAG_MAC ? " " : "",
           flags & AUTH_FLAG_PIN ? "pin" : "", flags & AUTH_FLAG_GLOBALPIN ? "globalpin" : "");
  return auth;
}

// A port number: digits only, from 1 to 65535.
bool is_port_number(const char *value) {
  if (!*value || strspn(value, "0123456789") != strlen(value) || strlen(value) > 5) return false;
  const long port = strtol(value, nullptr, 10);
  return port >= 1 && port <= 65535;
}

// Applies one variable of [general]; false when the line was not usable as it stands (its warning
// is logged).
bool apply_variable(phone_module_config &cfg, const cvn_variable *v) {
  const char *name = v->name;
  const char *value = v->value ? v->value : "";
  if (!strcasecmp(name, "globalpin"))
    set_field(cfg.globalpin, value);
  else if (!strcasecmp(name, "registration_address"))
    set_field(cfg.registration_address, value);
  else if (!strcasecmp(name, "registration_port")) {
    set_field(cfg.registration_port, value);
    if (!is_port_number(value)) {
      cvn_log(LOG_WARNING, NOT_A_PORT_TEXT, v->lineno, value);
      return false;
    }
  } else if (!strcasecmp(name, "message_context"))
    set_field(cfg.message_context, value);
  else if (!strcasecmp(name, "service_name"))
    set_field(cfg.service_name, value);
  else if (!strcasecmp(name, "file_directory"))
    set_field(cfg.file_directory, value);
  else if (!strcasecmp(name, "service_discovery_enabled")) {
    cfg.service_discovery_enabled = cvn_true(value) ? 1 : 0;
    if (!cvn_true(value) && !cvn_false(value)) {
      cvn_log(LOG_WARNING, NOT_A_TRUTH_WORD_TEXT, v->lineno, value);
      return false;
    }
  } else if (!strcasecmp(name, "userlist_auth")) {
    if (!apply_userlist_auth(cfg.auth_flags, value)) {
      cvn_log(LOG_WARNING, UNKNOWN_VALUE_TEXT, v->lineno, "userlist_auth", value, USERLIST_AUTH_VALUES);
      return false;
    }
  } else if (!strcasecmp(name, "config_auth")) {
    if (!apply_config_auth(cfg.auth_flags, value)) {
      cvn_log(LOG_WARNING, UNKNOWN_VALUE_TEXT, v->lineno, "config_auth", value, CONFIG_AUTH_VALUES);
      return false;
    }
  } else if (!strcasecmp(name, "firmware_url_prefix"))
    set_with_slash(cfg.firmware_url_prefix, value);
  else if (!strcasecmp(name, "firmware_package_directory")) {
    set_with_slash(cfg.firmware_package_directory, value);
    // With no directory there is no package file: a bare name would be read from the host's
    // configuration directory.
    set_field(cfg.firmware_config_file,
              *cfg.firmware_package_directory
                  ? (std::string(cfg.firmware_package_directory) + FIRMWARE_CONFIG_FILE_NAME).c_str()
                  : "");
  } else {
    // Only the key: an unknown key may be a misspelt secret.
    cvn_log(LOG_WARNING, UNKNOWN_KEY_TEXT, v->lineno, name);
    return false;
  }
  return true;
}

void set_defaults(phone_module_config &cfg) {
  // Leaves fields without a default, such as globalpin, as empty strings. This works only while
  // the structure holds plain data; a std::string member would be corrupted.
  memset(&cfg, 0, sizeof cfg);
  cfg.auth_flags = AUTH_FLAG_USER;
  set_field(cfg.file_directory,
            (std::string(cvn_config_CVN_VAR_DIR ? cvn_config_CVN_VAR_DIR : "") + "/moravi_phones").c_str());
  set_field(cfg.service_name, DEFAULT_SERVICE_NAME);
  set_field(cfg.registration_port, DEFAULT_REGISTRATION_PORT);
  set_field(cfg.message_context, DEFAULT_MESSAGE_CONTEXT);
  cfg.service_discovery_enabled = 1;
}

// The message context as last read, for phone_settings_message_context.
struct message_context_copy {
  std::mutex lock;   // guards `name`; a leaf lock
  std::string name;  // empty before the first read, as the settings are
};

// Released with the module: every thread that sends replies is stopped before it unloads.
message_context_copy &message_context() {
  // Built on the first call, with concurrent first calls waiting for it, so a reader may come
  // before any load.
  static message_context_copy copy;
  return copy;
}

// load_config calls this with module_cfg_lock held, so taking that lock while holding c.lock could
// deadlock.
void publish_message_context(const char *name) {
  message_context_copy &c = message_context();
  std::lock_guard<std::mutex> guard(c.lock);
  c.name = name;
}

// Releases a loaded configuration on every path.
struct config_holder {
  cvn_config *cfg;
  // Runs unconditionally, so load_config rules out null and the invalid-file mark before creating
  // a holder.
  ~config_holder() { cvn_config_destroy(cfg); }
};

char *handle_cli_show_settings(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = "moravi_phones show settings";
    e->usage = "Usage moravi_phones show settings\n";
    return CLI_SUCCESS;
  }
  if (cmd == CLI_GENERATE) return nullptr;
  phone_scoped_lock guard(&module_cfg_lock);
  const phone_module_config &c = module_cfg;
  const std::string auth = config_auth_text(c.auth_flags);
  cvn_cli(a->fd, "---- Moravi Phone Module Global Settings ---- \n");
  cvn_cli(a->fd, "GlobalPin: %s\n", c.globalpin[0] ? "<Set>" : "<Not Set>");
  cvn_cli(a->fd, "Registration Addr: %s\n", c.registration_address[0] ? c.registration_address : "<Not Set>");
  cvn_cli(a->fd, "Registration Port: %s\n", c.registration_port);
  cvn_cli(a->fd, "Service Name: %s\n", c.service_name);
  cvn_cli(a->fd, "Service Discovery: %s\n", c.service_discovery_enabled ? "Enabled" : "Disabled");
  cvn_cli(a->fd, "Userlist Authentication: %s\n",
          c.auth_flags & AUTH_FLAG_USERLIST_GLOBALPIN ? "globalpin" : "disabled");
  cvn_cli(a->fd, "Config Authentication: %s\n", auth.empty() ? "disabled" : auth.c_str());
  cvn_cli(a->fd, "File Directory: %s\n", c.file_directory);
  return CLI_SUCCESS;
}

char *handle_cli_show_version(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = "moravi_phones show version";
    e->usage =
        "Usage: moravi_phones show version\n"
        "       Displays Moravi Phone Module for Corvane version\n";
    return CLI_SUCCESS;
  }
  if (cmd == CLI_GENERATE) return nullptr;
  cvn_cli(a->fd, "%s", MODULE_VERSION_LINE);
  return CLI_SUCCESS;
}

}  // namespace

// module_cli_fill copies both entries by index into the array that is registered, so a change of
// count must be made there too.
struct cvn_cli_entry phone_settings_cli[2] = {
    CVN_CLI_DEFINE(handle_cli_show_settings, "moravi_phones show settings"),
    CVN_CLI_DEFINE(handle_cli_show_version, "moravi_phones show version"),
};

// Takes only the leaf lock, so a caller already holding module_cfg_lock may use it. The text is
// copied before the lock is released.
std::string phone_settings_message_context(void) {
  message_context_copy &c = message_context();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.name;
}

int load_config(void) {
  cvn_config *cfg = cvn_config_load2(PHONE_CONFIG_FILE, PHONE_MODULE_NAME, 0);
  if (!cfg || cfg == CONFIG_STATUS_FILEINVALID) return -1;
  config_holder holder{cfg};
  uint32_t flags;
  bool all_used = true;
  {
    phone_scoped_lock guard(&module_cfg_lock);
    set_defaults(module_cfg);
    for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
      if (strcasecmp(cat, "general")) continue;
      for (const cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) {
        if (!apply_variable(module_cfg, v)) all_used = false;
      }
      break;
    }
    flags = module_cfg.auth_flags;
    publish_message_context(module_cfg.message_context);
  }
  // A line ignored may be the administrator's misspelt config_auth: say what is in force.
  if (!all_used) {
    const std::string auth = config_auth_text(flags);
    cvn_log(LOG_WARNING, AUTH_IN_FORCE_TEXT, auth.empty() ? "disabled" : auth.c_str(),
            auth.empty() ? AUTH_DISABLED_MEANS : "");
  }
  phone_msg_set_global_auth_flags(flags);
  return 0;
}
