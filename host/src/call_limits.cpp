// The bounds on calls in progress, read from the `[calls]` section of corvane.conf.
#include <errno.h>
#include <stdlib.h>

#include <memory>

#include "channel_internal.h"
#include "corvane/config.h"
#include "corvane/logger.h"
#include "host_services.h"

namespace {

constexpr const char *CALLS_SECTION = "calls";
constexpr const char *MAX_CALLS_KEY = "maxcalls";
constexpr const char *MAX_CALLS_PER_PEER_KEY = "maxcallsperpeer";
constexpr const char *LOG_BAD_LIMIT = "%s: [%s] %s = '%s' is not a whole number from 1 to %d; using %d\n";

// The value of `key`, or `fallback` (logged) when it is set to something the host cannot use.
int limit_of(cvn_config *cfg, const char *key, int fallback) {
  const char *text = cvn_variable_retrieve(cfg, CALLS_SECTION, key);
  if (!text) return fallback;
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (end == text || *end || errno == ERANGE || value < 1 || value > corvane::CALL_LIMIT_MAX) {
    cvn_log(LOG_WARNING, LOG_BAD_LIMIT, corvane::HOST_CONFIG_FILE, CALLS_SECTION, key, text, corvane::CALL_LIMIT_MAX,
            fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

}  // namespace

namespace corvane {

call_limits call_limits_read(void) {
  call_limits limits;
  cvn_config *cfg = cvn_config_load2(HOST_CONFIG_FILE, "channels", 0);
  // A file that cannot be read is reported by its reader; the bounds keep their defaults.
  if (!cfg || cfg == CONFIG_STATUS_FILEINVALID) return limits;
  std::unique_ptr<cvn_config, void (*)(cvn_config *)> hold(cfg, cvn_config_destroy);
  limits.total = limit_of(cfg, MAX_CALLS_KEY, limits.total);
  limits.per_peer = limit_of(cfg, MAX_CALLS_PER_PEER_KEY, limits.per_peer);
  return limits;
}

}  // namespace corvane
