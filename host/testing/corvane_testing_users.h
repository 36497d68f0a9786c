// The host's test API for presence and for the configuration files other modules hook.
#pragma once

#include <string>

namespace cvtest {

// ---- configuration hooks ----
// The host module `module` ("chan_corvsip" or "app_corvmail") loads `filename` from the
// configuration directory now, as at a host reload, and fires every hook on that pair. 0, or -1
// when the file is missing or invalid (nothing fires).
int config_module_load_file(const std::string &module, const std::string &filename);
// The module loads all of its files (chan_corvsip: sip.conf and users.conf; app_corvmail:
// voicemail.conf and users.conf). 0, or -1 for an unknown module.
int config_module_reload(const std::string &module);

// ---- presence ----
struct presence {
  bool known = false;  // the provider has a stored state
  int state = 0;       // a cvn_presence_state code
  std::string subtype;
  std::string message;
};
// The stored presence of `provider` (e.g. "CustomPresence:6001").
presence presence_get(const std::string &provider);
// Writes a provider's presence as the dialplan function does ("state,subtype,message"). 0 or -1.
int presence_set(const std::string &provider, const std::string &value);
// Forgets every provider's presence.
void presence_reset(void);

}  // namespace cvtest
