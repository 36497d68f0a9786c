// Log lines and verbose messages: every call is shown to the log observer when one is hooked and
// written to stderr, or to the sink the console set, as "[time] LEVEL[tid]: file:line func: text",
// with the control characters of the values in the text escaped.
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/utils.h"
#include "host_hooks.h"
#include "logger_internal.h"

namespace corvane {
namespace {

// Turns log and verbose calls into text, shows that text to the hooked observer and then writes it
// to the sink or stderr. Both entry points format their arguments through log_format_escaped; log
// calls also get a prefix and a closing line break, while verbose text is written as it is. The
// echo switch stops only the writing, after the observer has been called. Debug levels are kept
// here too, one for the host and one for each module that has its own.
struct log_state {
  std::mutex lock;  // guards everything below
  std::function<void(const std::string &)> sink;
  std::map<std::string, int> module_debug;
};

log_state &state() {
  static log_state s;
  return s;
}

// These two are atomics outside the lock, so the echo test and the host's debug level cost no
// locking on each call.
std::atomic<bool> echo{true};
std::atomic<int> host_debug{0};

const char *level_name(int level) {
  switch (level) {
    case CVN_LOG_DEBUG:
      return "DEBUG";
    case CVN_LOG_NOTICE:
      return "NOTICE";
    case CVN_LOG_WARNING:
      return "WARNING";
    case CVN_LOG_ERROR:
      return "ERROR";
    case CVN_LOG_VERBOSE:
      return "VERBOSE";
    default:
      return "LOG";
  }
}

// The observer gets the bare text without the time and level prefix; null file and function names
// become empty strings.
void record(int level, const char *file, int line, const char *func, const std::string &text) {
  log_observer_fn observer = hooked_log_observer();
  if (observer) observer({level, file ? file : "", line, func ? func : "", text});
}

void write_out(const std::string &out) {
  if (!echo.load()) return;
  std::function<void(const std::string &)> sink;
  {
    log_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The sink is copied and called after the lock is released, so it may itself log or replace
    // the sink without deadlocking. A sink that was just replaced can therefore still receive a
    // line in progress.
    sink = s.sink;
  }
  if (sink) {
    sink(out);
  } else {
    fwrite(out.data(), 1, out.size(), stderr);
    fflush(stderr);
  }
}

std::string timestamp(void) {
  // Goes through the host clock, so a hooked clock source also sets the time shown in log lines.
  struct timeval tv = cvn_tvnow();
  time_t secs = tv.tv_sec;
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

void log_set_echo(bool on) { echo.store(on); }

void log_set_sink(std::function<void(const std::string &line)> sink) {
  log_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.sink = std::move(sink);
}

void debug_set_host(int level) { host_debug.store(level); }

void debug_set_module(const std::string &module, int level) {
  log_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Level 0 is stored as absence, which is what cvn_module_debug_level reports as 0.
  if (level <= 0)
    s.module_debug.erase(module);
  else
    s.module_debug[module] = level;
}

}  // namespace corvane

extern "C" {

void cvn_log(int level, const char *file, int line, const char *function, const char *fmt, ...) {
  if (!fmt) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = corvane::log_format_escaped(fmt, ap);
  va_end(ap);
  corvane::record(level, file, line, function, text);
  std::string out = "[" + corvane::timestamp() + "] " + corvane::level_name(level) + "[" +
                    std::to_string(static_cast<long>(syscall(SYS_gettid))) + "]: " + (file ? file : "") + ":" +
                    std::to_string(line) + " " + (function ? function : "") + ": " + text;
  // Adds a line break only when the text did not bring its own, so "x" and "x\n" both give one
  // line.
  if (out.empty() || out.back() != '\n') out += '\n';
  corvane::write_out(out);
}

void __cvn_verbose(const char *file, int line, const char *func, int, const char *fmt, ...) {
  if (!fmt) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = corvane::log_format_escaped(fmt, ap);
  va_end(ap);
  corvane::record(CVN_LOG_VERBOSE, file, line, func, text);
  corvane::write_out(text);
}

int cvn_option_debug(void) { return corvane::host_debug.load(); }

int cvn_module_debug_level(const char *module) {
  if (!module) return 0;
  corvane::log_state &s = corvane::state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.module_debug.find(module);
  return it == s.module_debug.end() ? 0 : it->second;
}

int cvn_debug_enabled(const char *module, int level) {
  // Without this floor a level of 0 would count as enabled even with debugging off, since 0 >= 0.
  // Past it, either the host's level or the module's is enough: host 1 and module 3 enable level
  // 3.
  if (level < 1) level = 1;
  return cvn_option_debug() >= level || cvn_module_debug_level(module) >= level;
}

}  // extern "C"
