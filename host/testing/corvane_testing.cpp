// The host core's test API over the host-private controls: echo, live objects, directories, debug
// levels and threads.
#include "corvane_testing.h"

#include <poll.h>
#include <time.h>

#include "corvane/config.h"
#include "corvane/lock.h"
#include "corvane/module.h"
#include "host_dirs.h"
#include "logger_internal.h"
#include "object_internal.h"

namespace cvtest {

void log_set_echo(bool on) { corvane::log_set_echo(on); }

long live_objects(void) { return corvane::objects_live(); }

void set_config_dir(const std::string &dir) { corvane::dirs_set_config(dir); }
void set_data_dir(const std::string &dir) { corvane::dirs_set_data(dir); }
// An unset directory reads as "", since a std::string cannot be built from null.
std::string config_dir(void) { return cvn_config_CVN_CONFIG_DIR ? cvn_config_CVN_CONFIG_DIR : ""; }
std::string data_dir(void) { return cvn_config_CVN_VAR_DIR ? cvn_config_CVN_VAR_DIR : ""; }

void set_host_debug(int level) { corvane::debug_set_host(level); }
void set_module_debug(const std::string &module, int level) { corvane::debug_set_module(module, level); }

// The count is tested before the time, so a timeout of 0 still checks once. The monotonic clock
// keeps changes of the system time from altering the wait.
bool wait_thread_count_at_most(int count, int timeout_ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (cvn_thread_count() <= count) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still sums correctly: from 1.9 s to 3.1 s is 2000 -
    // 800 = 1200 ms.
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeout_ms) return false;
    // With no descriptors, poll is just a sleep of about 1 ms between checks.
    poll(nullptr, 0, 1);
  }
}

}  // namespace cvtest
