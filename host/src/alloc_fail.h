// Host-private: whether a checked allocation is to fail, and the one log line every failed host
// allocation writes.
#pragma once

#include "host_hooks.h"

namespace corvane {

// Asks the allocation hook about one checked allocation; true when this one is to fail.
inline bool alloc_fail_take(void) {
  alloc_hook_fn hook = hooked_alloc();
  return hook && hook();
}

}  // namespace corvane

// Logs the allocation-failure line from the host helper's own file, line and function, naming the
// caller's function, line and file in the text.
#define CORVANE_LOG_ALLOC_FAILURE(caller_file, caller_line, caller_func)                        \
  cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, (caller_func) ? (caller_func) : "", (caller_line), \
          (caller_file) ? (caller_file) : "")
