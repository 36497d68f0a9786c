// Host-private: the configuration parser and deep copies of loaded configurations.
#pragma once

#include <string>

#include "corvane/config.h"

namespace corvane {

// Parses `text` as a configuration file named `name` (used in warnings). Returns the
// configuration or CONFIG_STATUS_FILEINVALID (with a warning naming file and line); never NULL.
cvn_config *config_parse(const std::string &text, const std::string &name);

// A deep copy the receiver owns (cvn_config_destroy frees it); NULL when `cfg` is NULL or the
// invalid-file mark, or memory ran out.
cvn_config *config_copy(const cvn_config *cfg);

// The path cvn_config_load2 reads for `filename`: absolute names as given, others under the
// configuration directory.
std::string config_path(const char *filename);

}  // namespace corvane
