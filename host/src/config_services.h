// Host-private: the host modules that load configuration files other modules hook.
#pragma once

namespace corvane {

// The SIP driver (sip.conf, users.conf) and the voicemail module (voicemail.conf, users.conf).
inline constexpr const char *CONFIG_MODULE_SIP = "chan_corvsip";
inline constexpr const char *CONFIG_MODULE_VOICEMAIL = "app_corvmail";

// `module` loads `filename` now and fires the hooks on it. 0, or -1 when the file is missing or
// invalid (nothing fires).
int config_module_load_file(const char *module, const char *filename);
// `module` loads all of its files, as at a host reload. 0, or -1 for an unknown module.
int config_module_reload(const char *module);

}  // namespace corvane
