// Host-private: the configuration and data directories behind cvn_config_CVN_CONFIG_DIR and
// cvn_config_CVN_VAR_DIR. Set them before modules load or threads start: the globals are plain
// pointers that modules read without a lock. Every text ever set stays valid until exit, so a
// pointer read before a change never dangles.
#pragma once

#include <string>

namespace corvane {

void dirs_set_config(const std::string &dir);
void dirs_set_data(const std::string &dir);

}  // namespace corvane
