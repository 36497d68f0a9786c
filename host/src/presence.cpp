// Presence states of named providers, written through the dialplan function PRESENCE_STATE and
// read by cvn_presence_state.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "corvane/presence.h"
#include "corvane/strings.h"
#include "corvane/pbx.h"
#include "host_services.h"
#include "presence_store.h"

namespace corvane {
namespace {

// Keeps one entry of state, subtype and message per provider in a map behind a mutex. Writes
// through the dialplan function and through presence_state_write both end in
// presence_provider_write, which parses the whole text before it takes the lock, so a refused
// value leaves the old entry in place. Readers get a copy made under the lock and format it
// afterwards. The service empties the store both when it starts and when it stops.
struct state_name {
  cvn_presence_state_code state;
  const char *name;
};

// Serves both directions: code to name, and name to code without regard to letter case.
const state_name state_names[] = {
    {CVN_PRESENCE_NOT_SET, "not_set"},
    {CVN_PRESENCE_UNAVAILABLE, "unavailable"},
    {CVN_PRESENCE_AVAILABLE, "available"},
    {CVN_PRESENCE_AWAY, "away"},
    {CVN_PRESENCE_XA, "xa"},
    {CVN_PRESENCE_CHAT, "chat"},
    {CVN_PRESENCE_DND, "dnd"},
};

struct store {
  std::mutex lock;
  // Provider names are compared with letter case, unlike the state names.
  std::map<std::string, presence_entry> providers;  // guarded by lock
};

store &the_store() {
  static store s;
  return s;
}

// Returns a strdup copy that the receiver must free, or null for empty text.
char *heap_copy(const std::string &s) { return s.empty() ? nullptr : strdup(s.c_str()); }

}  // namespace

// Checks the prefix only, in any letter case; presence_state_write goes on to check the closing
// bracket.
bool presence_is_state_var(const char *name) {
  return name && !strncasecmp(name, PRESENCE_STATE_FUNCTION, strlen(PRESENCE_STATE_FUNCTION));
}

int presence_state_write(const char *name, const char *value) {
  if (!presence_is_state_var(name)) return -1;
  std::string inner(name + strlen(PRESENCE_STATE_FUNCTION));
  // For "PRESENCE_STATE(desk)" inner is "desk)" at this point, and removing the bracket leaves
  // "desk". Empty brackets leave an empty provider, which presence_provider_write refuses.
  if (inner.empty() || inner.back() != ')') return -1;
  inner.pop_back();
  return presence_provider_write(inner, value);
}

int presence_provider_write(const std::string &provider, const char *value) {
  if (provider.empty()) return -1;
  std::string text(value ? value : "");
  // In "away,lunch,back at 2, maybe" c1 is 4 and c2 is 10: the subtype is the 5 characters between
  // them and the message is all that follows, with its comma.
  size_t c1 = text.find(',');
  std::string state_text = text.substr(0, c1);
  presence_entry e;
  e.state = cvn_presence_state_val(state_text.c_str());
  // Refusing an unknown name relies on CVN_PRESENCE_INVALID being negative.
  if (e.state < 0) return -1;
  if (c1 != std::string::npos) {
    size_t c2 = text.find(',', c1 + 1);
    e.subtype = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) e.message = text.substr(c2 + 1);
  }
  store &s = the_store();
  std::lock_guard<std::mutex> g(s.lock);
  // Replaces the whole entry, so writing just "away" clears an earlier subtype and message.
  s.providers[provider] = e;
  return 0;
}

void presence_reset(void) {
  store &s = the_store();
  std::lock_guard<std::mutex> g(s.lock);
  s.providers.clear();
}

bool presence_lookup(const std::string &provider, presence_entry *out) {
  store &s = the_store();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.providers.find(provider);
  if (it == s.providers.end()) return false;
  *out = it->second;
  return true;
}

namespace {

// PRESENCE_STATE(<provider>): reads "state,subtype,message", writes the same form.
int presence_function_read(cvn_channel *, const char *, char *data, char *buf, size_t len) {
  presence_entry e;
  // Has to come before the write to buf[0], which needs room for one byte.
  if (len == 0) return -1;
  buf[0] = '\0';
  if (!data || !presence_lookup(data, &e)) return -1;
  std::string text = std::string(cvn_presence_state2str(static_cast<cvn_presence_state_code>(e.state))) + "," +
                     e.subtype + "," + e.message;
  cvn_copy_string(buf, text.c_str(), len);
  return 0;
}

int presence_function_write(cvn_channel *, const char *, char *data, const char *value) {
  return data ? presence_provider_write(data, value) : -1;
}

cvn_custom_function presence_function = {"PRESENCE_STATE", presence_function_read, presence_function_write};

int presence_service_start(const host_paths &) {
  presence_reset();
  return cvn_custom_function_register(&presence_function) ? -1 : 0;
}

void presence_service_stop(void) {
  cvn_custom_function_unregister(&presence_function);
  presence_reset();
}

}  // namespace
}  // namespace corvane

CORVANE_HOST_SERVICE(presence_service, "presence", 5, corvane::presence_service_start, corvane::presence_service_stop,
                     nullptr);

extern "C" {

cvn_presence_state_code cvn_presence_state(const char *provider, char **subtype, char **message) {
  // Cleared first, so both are null when no entry is found.
  if (subtype) *subtype = nullptr;
  if (message) *message = nullptr;
  corvane::presence_entry e;
  // A provider without an entry gives the same result as one stored as "not_set".
  if (!provider || !corvane::presence_lookup(provider, &e)) return CVN_PRESENCE_NOT_SET;
  if (subtype) *subtype = corvane::heap_copy(e.subtype);
  if (message) *message = corvane::heap_copy(e.message);
  return static_cast<cvn_presence_state_code>(e.state);
}

const char *cvn_presence_state2str(cvn_presence_state_code state) {
  for (const auto &n : corvane::state_names)
    if (n.state == state) return n.name;
  return "";
}

cvn_presence_state_code cvn_presence_state_val(const char *val) {
  if (!val) return CVN_PRESENCE_INVALID;
  for (const auto &n : corvane::state_names)
    if (!strcasecmp(n.name, val)) return n.state;
  return CVN_PRESENCE_INVALID;
}

}  // extern "C"
