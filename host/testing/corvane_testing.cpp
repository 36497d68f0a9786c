// The host core's test API, over the host-private controls.
#include "corvane_testing.h"

#include <poll.h>
#include <time.h>

#include "alloc_fail.h"
#include "corvane/config.h"
#include "corvane/lock.h"
#include "corvane/module.h"
#include "host_dirs.h"
#include "logger_internal.h"
#include "object_internal.h"
#include "utils_internal.h"

namespace cvtest {
namespace {

log_entry to_entry(const corvane::log_record &r) {
  return {r.level, r.file, r.line, r.func, r.text};
}

template <typename Pred>
std::vector<log_entry> select(int level, Pred pred) {
  std::vector<log_entry> out;
  for (const corvane::log_record &r : corvane::log_captured())
    if ((level == -1 || r.level == level) && pred(r.text)) out.push_back(to_entry(r));
  return out;
}

}  // namespace

std::vector<log_entry> log_entries(void) {
  return select(-1, [](const std::string &) { return true; });
}

void log_clear(void) {
  corvane::log_capture_clear();
}

std::vector<log_entry> log_find(int level, const std::string &text) {
  return select(level, [&](const std::string &t) { return t == text; });
}

std::vector<log_entry> log_find_containing(int level, const std::string &needle) {
  return select(level, [&](const std::string &t) { return t.find(needle) != std::string::npos; });
}

size_t log_count(int level, const std::string &text) {
  return log_find(level, text).size();
}

void log_set_echo(bool on) {
  corvane::log_set_echo(on);
}

long live_objects(void) {
  return corvane::objects_live();
}

void alloc_fail_nth(int n) {
  corvane::alloc_fail_arm(n);
}
void link_fail_nth(int n) {
  corvane::link_fail_arm(n);
}
void alloc_fail_clear(void) {
  corvane::link_fail_arm(0);
  corvane::alloc_fail_arm(0);
}

void clock_set(time_t t) {
  corvane::clock_fix(timeval{t, 0});
}
void clock_set_tv(struct timeval tv) {
  corvane::clock_fix(tv);
}
void clock_advance(long seconds) {
  corvane::clock_advance(seconds);
}
void clock_restore_real(void) {
  corvane::clock_real();
}

void random_set_source(std::function<long()> source) {
  corvane::random_source_set(std::move(source));
}
void random_seed(unsigned int seed) {
  corvane::random_source_seed(seed);
}
void random_restore(void) {
  corvane::random_source_default();
}

void set_config_dir(const std::string &dir) {
  corvane::dirs_set_config(dir);
}
void set_data_dir(const std::string &dir) {
  corvane::dirs_set_data(dir);
}
std::string config_dir(void) {
  return cvn_config_CVN_CONFIG_DIR ? cvn_config_CVN_CONFIG_DIR : "";
}
std::string data_dir(void) {
  return cvn_config_CVN_VAR_DIR ? cvn_config_CVN_VAR_DIR : "";
}

void set_host_debug(int level) {
  corvane::debug_set_host(level);
}
void set_module_debug(const std::string &module, int level) {
  corvane::debug_set_module(module, level);
}

bool wait_thread_count_at_most(int count, int timeout_ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (cvn_thread_count() <= count) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeout_ms) return false;
    poll(nullptr, 0, 1);
  }
}

}  // namespace cvtest
