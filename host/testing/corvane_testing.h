// The host's test API: observe what the host was asked to do and inject what a test controls
// (log capture, live objects, allocation failures, the clock, the random source, directories and
// debug levels). Every function is thread-safe.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cvtest {

// ---- log capture ----
// Every cvn_log and __cvn_verbose call is recorded, whether or not it is written to stderr.
struct log_entry {
  int level;  // CVN_LOG_DEBUG ... CVN_LOG_ERROR, CVN_LOG_VERBOSE for verbose messages
  std::string file;
  int line;
  std::string func;
  std::string text;  // the formatted text, byte for byte (trailing newline included)
};

std::vector<log_entry> log_entries(void);
void log_clear(void);
// Entries of `level` (or every level when -1) whose text equals `text` exactly.
std::vector<log_entry> log_find(int level, const std::string &text);
// Entries of `level` (or every level when -1) whose text contains `needle`.
std::vector<log_entry> log_find_containing(int level, const std::string &needle);
// Number of entries whose text equals `text` at `level` (-1: any level).
size_t log_count(int level, const std::string &text);
// Whether log lines are also written to stderr (default: yes).
void log_set_echo(bool on);

// ---- objects ----
// Objects made by __cvo_alloc / __cvo_container_alloc that are still alive.
long live_objects(void);

// ---- allocation, link and thread failures ----
// The `n`th next allocation (1 = the very next) through __cvo_alloc, __cvn_str_create,
// __cvn_strdup, __cvn_string_field_init (size > 0) or __cvo_container_alloc fails; 0 clears it.
void alloc_fail_nth(int n);
// The `n`th next container link (cvo_link) fails, counted apart from the allocations above;
// alloc_fail_clear clears it too.
void link_fail_nth(int n);
// The `n`th next call's thread cannot be started, as when the system has no thread to give;
// alloc_fail_clear clears it too.
void thread_fail_nth(int n);
void alloc_fail_clear(void);

// ---- clock ----
// Fixes the host clock (cvn_time_now / cvn_tvnow) at `t`; advance moves a fixed clock on (a real
// clock becomes fixed at now + delta); restore returns to the real clock.
void clock_set(time_t t);
void clock_set_tv(struct timeval tv);
void clock_advance(long seconds);
void clock_restore_real(void);

// ---- random source ----
// Replaces the source behind cvn_random (results are masked to non-negative); seed makes the
// built-in source deterministic; restore returns to the unpredictable source.
void random_set_source(std::function<long()> source);
void random_seed(unsigned int seed);
void random_restore(void);

// ---- directories ----
void set_config_dir(const std::string &dir);
void set_data_dir(const std::string &dir);
std::string config_dir(void);
std::string data_dir(void);

// ---- debug levels ----
void set_host_debug(int level);
// A module's own debug level; 0 clears it.
void set_module_debug(const std::string &module, int level);

// ---- threads ----
// Waits until cvn_thread_count() is at most `count`, up to `timeout_ms`; true when reached.
bool wait_thread_count_at_most(int count, int timeout_ms);

}  // namespace cvtest

// ---- modules and CLI ----

#include <map>

namespace cvtest {

// A host whose services run in fresh temporary configuration and data directories. Write files
// into the configuration directory, then start(); stop() (and the destructor) unloads every
// module, stops the services and, in the destructor, removes both directories.
class host_fixture {
 public:
  host_fixture();
  ~host_fixture();
  host_fixture(const host_fixture &) = delete;
  host_fixture &operator=(const host_fixture &) = delete;

  const std::string &config_dir() const { return config_dir_; }
  const std::string &data_dir() const { return data_dir_; }
  // Writes (replaces) a file in the configuration directory.
  void write_config(const std::string &name, const std::string &text) const;
  // Points the host at the two directories and starts its services; true on success.
  bool start();
  void stop();

 private:
  std::string root_;
  std::string config_dir_;
  std::string data_dir_;
  bool started_ = false;
};

// ---- modules ----
// Loads a module file: a name with a '/' (such as MORAVI_MODULE_PATH) as it stands, otherwise from
// the module directory. On failure `error` tells why.
bool module_load(const std::string &file, std::string *error = nullptr);
// Loads a module whose code is linked into the test program (its descriptor registered at start).
bool module_load_linked(const std::string &name);
// The module's reload result: true for success.
bool module_reload(const std::string &name);
// Reloads every module in load order; the names of those whose reload failed.
std::vector<std::string> module_reload_all(void);
bool module_unload(const std::string &name);
// Unloads every module in reverse load order.
void module_unload_all(void);
// Names of the loaded modules in load order.
std::vector<std::string> modules_loaded(void);
void set_module_dir(const std::string &dir);
// Source file -> revision text, as registered.
std::map<std::string, std::string> file_versions(void);

// ---- CLI ----
struct cli_result {
  int status;  // 0 success, 1 usage shown, 2 failure, -1 no such command
  std::string output;
};
// Runs one CLI line as the console would and returns what it printed.
cli_result cli_run(const std::string &line);
std::string cli(const std::string &line);
// The commands of every registered CLI entry, sorted.
std::vector<std::string> cli_commands(void);
// The summary and usage of the entry with that command ("" when none).
std::string cli_summary(const std::string &command);
std::string cli_usage(const std::string &command);
// Completion offers for the last word of `line` (a trailing blank starts a new word).
std::vector<std::string> cli_complete(const std::string &line);

// ---- host options ----
// Sets or clears the fully-booted bit of cvn_options().
void set_fully_booted(bool on);

}  // namespace cvtest
