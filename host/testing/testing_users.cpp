// The host's test API for presence and hooked configuration files.
#include "config_services.h"
#include "corvane_testing_users.h"
#include "presence_store.h"

namespace cvtest {

int config_module_load_file(const std::string &module, const std::string &filename) {
  return corvane::config_module_load_file(module.c_str(), filename.c_str());
}

int config_module_reload(const std::string &module) { return corvane::config_module_reload(module.c_str()); }

// On a miss the defaults are returned, so state is 0 then too; check `known` before trusting
// state.
presence presence_get(const std::string &provider) {
  presence p;
  corvane::presence_entry e;
  if (!corvane::presence_lookup(provider, &e)) return p;
  p.known = true;
  p.state = e.state;
  p.subtype = e.subtype;
  p.message = e.message;
  return p;
}

int presence_set(const std::string &provider, const std::string &value) {
  // Builds the text of a dialplan function call. Only the closing parenthesis is added here, so
  // the constant has to supply the opening one: for "CustomPresence:6001" the name ends in
  // "CustomPresence:6001)".
  std::string name = std::string(corvane::PRESENCE_STATE_FUNCTION) + provider + ")";
  return corvane::presence_state_write(name.c_str(), value.c_str());
}

void presence_reset(void) { corvane::presence_reset(); }

}  // namespace cvtest
