// Host-private: the variable store behind cvn_setvar_helper.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct cvn_channel;

namespace corvane {

// Sets a channel variable without raising the VarSet event (the variables a call is placed with).
void channel_var_set_quiet(const cvn_channel *chan, const std::string &name, const std::string &value);
// Drops the variables of a channel; a channel implementation calls this when a channel goes.
void channel_vars_forget(const cvn_channel *chan);
// A channel's variables, sorted by name.
std::vector<std::pair<std::string, std::string>> channel_vars_copy(const cvn_channel *chan);
// A global variable, "" when unset.
std::string global_var_get(const std::string &name);

}  // namespace corvane
