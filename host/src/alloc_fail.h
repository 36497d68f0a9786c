// Host-private: injected allocation failures for tests, and the one log line every failed host
// allocation writes.
#pragma once

namespace corvane {

// The `n`th next checked allocation fails (1 = the very next); 0 disarms.
void alloc_fail_arm(int n);
// Counts one checked allocation; true when this one is to fail.
bool alloc_fail_take(void);
// The same for the nodes of container links, counted apart from the allocations above.
void link_fail_arm(int n);
bool link_fail_take(void);

}  // namespace corvane

// Logs the allocation-failure line from the host helper's own file, line and function, naming the
// caller's function, line and file in the text.
#define CORVANE_LOG_ALLOC_FAILURE(caller_file, caller_line, caller_func)                        \
  cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, (caller_func) ? (caller_func) : "", (caller_line), \
          (caller_file) ? (caller_file) : "")
