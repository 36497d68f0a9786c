// Host-private: the store behind cvn_presence_state. It is written through the dialplan function
// PRESENCE_STATE(<provider>), which the presence service registers with the dialplan when the
// host starts (so cvn_setvar_helper and cvn_func_write of "PRESENCE_STATE(...)" reach it).
#pragma once

#include <string>

namespace corvane {

// The prefix of the dialplan function that writes a provider's presence.
inline constexpr const char *PRESENCE_STATE_FUNCTION = "PRESENCE_STATE(";

// True when `name` is a write of the presence function ("PRESENCE_STATE(<provider>)").
bool presence_is_state_var(const char *name);

// Stores the presence of the provider named inside "PRESENCE_STATE(<provider>)". `value` is
// "state[,subtype[,message]]": the state name (any letter case), the subtype up to the next
// comma, and the rest of the text, commas included, as the message. Returns 0, or -1 (nothing
// stored) for a malformed name or an unknown state name.
int presence_state_write(const char *name, const char *value);

// The same for a provider named directly.
int presence_provider_write(const std::string &provider, const char *value);

// Forgets every provider's presence (host start and tests).
void presence_reset(void);

struct presence_entry {
  int state;
  std::string subtype;
  std::string message;
};
// The stored presence of a provider; false when it has none.
bool presence_lookup(const std::string &provider, presence_entry *out);

}  // namespace corvane
