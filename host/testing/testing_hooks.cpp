// The test API's side of the host hooks: recorders for log lines, messages and SIP texts (installed
// when the test library is loaded, so a test program sees everything from its start), and the
// clock, random source and allocation failures a test takes over.
#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "corvane_testing_msg.h"
#include "host_hooks.h"
#include "msg_internal.h"

namespace cvtest {
namespace {

// Records kept per kind; older ones are dropped beyond these so a long test program stays small.
constexpr size_t LOG_RECORDS_KEPT = 100000;
constexpr size_t MSG_RECORDS_KEPT = 10000;
constexpr size_t SIP_TEXTS_KEPT = 2000;

template <typename T>
void keep(std::deque<T> &list, T item, size_t limit) {
  list.push_back(std::move(item));
  if (list.size() > limit) list.pop_front();
}

// Polls `done` until it holds or the deadline passes.
template <typename F>
bool poll_until(F done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct recorder {
  std::mutex lock;  // guards everything below
  std::deque<log_entry> logs;
  std::deque<msg_record> queued, sent;
  size_t queued_total = 0, sent_total = 0;  // since the last clear
  std::deque<std::string> sip_sent;
  std::deque<std::string> hook_actions;
};

recorder &rec() {
  static recorder *r = new recorder;  // never destroyed: host threads may log during static teardown
  return *r;
}

// Takes the copy's texts over rather than copying them a second time.
msg_record to_record(corvane::msg_copy &&c) {
  msg_record r;
  r.to = std::move(c.to);
  r.from = std::move(c.from);
  r.context = std::move(c.context);
  r.exten = std::move(c.exten);
  r.body = std::move(c.body);
  r.has_body = c.has_body;
  r.vars.reserve(c.vars.size());
  for (corvane::msg_copy_var &v : c.vars) r.vars.push_back(msg_var{std::move(v.name), std::move(v.value), v.outbound});
  return r;
}

void on_log(const corvane::log_record &l) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  keep(g.logs, log_entry{l.level, l.file, l.line, l.func, l.text}, LOG_RECORDS_KEPT);
}

// Cleared by msg_records_pause: a benchmark times the host as it ships, without the copies.
std::atomic<bool> msgs_recorded{true};

void on_msg(corvane::msg_event event, const cvn_msg *msg, const char *tech, const char *to, const char *from) {
  if (!msgs_recorded.load(std::memory_order_relaxed)) return;
  msg_record r = to_record(corvane::msg_snapshot(msg));
  recorder &g = rec();
  if (event == corvane::msg_event::queued) {
    std::lock_guard<std::mutex> lock(g.lock);
    keep(g.queued, std::move(r), MSG_RECORDS_KEPT);
    ++g.queued_total;
    return;
  }
  r.tech = tech ? tech : "";
  r.to = to ? to : "";
  r.from = from ? from : "";
  std::lock_guard<std::mutex> lock(g.lock);
  keep(g.sent, std::move(r), MSG_RECORDS_KEPT);
  ++g.sent_total;
}

void on_sip_sent(const std::string &text) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  keep(g.sip_sent, text, SIP_TEXTS_KEPT);
}

void on_hook_action(const std::string &text) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  keep(g.hook_actions, text, SIP_TEXTS_KEPT);
}

// ---- clock ----
// Microseconds of the fixed clock; `real_clock` when it follows the system.
constexpr int64_t real_clock = INT64_MIN;
std::atomic<int64_t> fixed_us{real_clock};

int64_t system_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t fixed_clock(void) {
  int64_t f = fixed_us.load();
  return f == real_clock ? system_us() : f;
}

// ---- random source ----
struct random_state {
  std::mutex lock;               // guards everything below
  std::function<long()> source;  // a test's replacement
  bool seeded = false;
  std::mt19937_64 engine;
};

random_state &rnd() {
  static random_state *r = new random_state;  // never destroyed, like the recorder
  return *r;
}

long replaced_random(void) {
  random_state &r = rnd();
  std::function<long()> source;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.seeded && !r.source) return static_cast<long>(r.engine() & static_cast<uint64_t>(LONG_MAX));
    source = r.source;
  }
  if (source) return source();
  // Restored while this draw was on its way: an unpredictable number, as the host's own would be.
  return static_cast<long>(std::random_device{}() & static_cast<unsigned>(INT_MAX));
}

// ---- allocation failures ----
// Allocations, and apart from them container links, left before the injected failure; 0 when
// disarmed.
std::atomic<int> countdown{0};
std::atomic<int> link_countdown{0};
std::atomic<int> thread_countdown{0};

bool take(std::atomic<int> &counter) {
  int left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}
bool injected_failure(void) { return take(countdown); }
bool injected_link_failure(void) { return take(link_countdown); }
bool injected_thread_failure(void) { return take(thread_countdown); }

// The recorders watch from the moment the test library is loaded.
struct observers_installed {
  observers_installed() {
    corvane::hook_log_observer(on_log);
    corvane::hook_msg_observer(on_msg);
    corvane::hook_sip_sent_observer(on_sip_sent);
    corvane::hook_hook_action_observer(on_hook_action);
  }
} installed;

}  // namespace

// ---- log capture ----
namespace {
template <typename Pred>
std::vector<log_entry> select(int level, Pred pred) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  std::vector<log_entry> out;
  for (const log_entry &e : g.logs)
    if ((level == -1 || e.level == level) && pred(e.text)) out.push_back(e);
  return out;
}
}  // namespace

std::vector<log_entry> log_entries(void) {
  return select(-1, [](const std::string &) { return true; });
}

void log_clear(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  g.logs.clear();
}

std::vector<log_entry> log_find(int level, const std::string &text) {
  return select(level, [&](const std::string &t) { return t == text; });
}

std::vector<log_entry> log_find_containing(int level, const std::string &needle) {
  return select(level, [&](const std::string &t) { return t.find(needle) != std::string::npos; });
}

size_t log_count(int level, const std::string &text) { return log_find(level, text).size(); }

// ---- message records ----
std::vector<msg_record> queued_msgs(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  return std::vector<msg_record>(g.queued.begin(), g.queued.end());
}

std::vector<msg_record> sent_msgs(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  return std::vector<msg_record>(g.sent.begin(), g.sent.end());
}

void msg_records_pause(bool paused) { msgs_recorded.store(!paused); }

void msg_records_clear(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  g.queued.clear();
  g.sent.clear();
  g.queued_total = g.sent_total = 0;
}

namespace {
// Waits until the recorder's count `total` (since the last clear) reaches `n`.
bool wait_total(size_t recorder::*total, size_t n, int timeout_ms) {
  return poll_until(
      [total, n] {
        recorder &g = rec();
        std::lock_guard<std::mutex> lock(g.lock);
        return g.*total >= n;
      },
      timeout_ms);
}
}  // namespace

bool wait_queued(size_t n, int timeout_ms) { return wait_total(&recorder::queued_total, n, timeout_ms); }
bool wait_sent(size_t n, int timeout_ms) { return wait_total(&recorder::sent_total, n, timeout_ms); }

bool wait_msg_idle(int timeout_ms) {
  return poll_until([] { return corvane::msg_queue_idle(); }, timeout_ms);
}

msg_record snapshot(const struct cvn_msg *msg) { return to_record(corvane::msg_snapshot(msg)); }

// ---- SIP texts ----
std::vector<std::string> sip_sent_raw(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  return std::vector<std::string>(g.sip_sent.begin(), g.sip_sent.end());
}

void sip_sent_raw_clear(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  g.sip_sent.clear();
}

// ---- actions run by hooks ----
std::vector<std::string> manager_hook_actions(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  return std::vector<std::string>(g.hook_actions.begin(), g.hook_actions.end());
}

void manager_hook_actions_clear(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> lock(g.lock);
  g.hook_actions.clear();
}

// ---- allocation failures ----
void alloc_fail_nth(int n) {
  countdown.store(n > 0 ? n : 0);
  corvane::hook_alloc(n > 0 ? injected_failure : nullptr);
}
void link_fail_nth(int n) {
  link_countdown.store(n > 0 ? n : 0);
  corvane::hook_link(n > 0 ? injected_link_failure : nullptr);
}
void thread_fail_nth(int n) {
  thread_countdown.store(n > 0 ? n : 0);
  corvane::hook_thread(n > 0 ? injected_thread_failure : nullptr);
}
void alloc_fail_clear(void) {
  thread_fail_nth(0);
  link_fail_nth(0);
  alloc_fail_nth(0);
}

// ---- clock ----
void clock_set(time_t t) { clock_set_tv(timeval{t, 0}); }
void clock_set_tv(struct timeval tv) {
  fixed_us.store(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
  corvane::hook_clock_source(fixed_clock);
}
void clock_advance(long seconds) {
  int64_t cur = fixed_us.load();
  int64_t next;
  do {
    next = (cur == real_clock ? system_us() : cur) + static_cast<int64_t>(seconds) * 1000000;
  } while (!fixed_us.compare_exchange_weak(cur, next));
  corvane::hook_clock_source(fixed_clock);
}
void clock_restore_real(void) {
  corvane::hook_clock_source(nullptr);
  fixed_us.store(real_clock);
}

// ---- random source ----
void random_set_source(std::function<long()> source) {
  random_state &r = rnd();
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.source = std::move(source);
  }
  corvane::hook_random_source(replaced_random);
}
void random_seed(unsigned int seed) {
  random_state &r = rnd();
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.source = nullptr;
    r.seeded = true;
    r.engine.seed(seed);
  }
  corvane::hook_random_source(replaced_random);
}
void random_restore(void) {
  corvane::hook_random_source(nullptr);
  random_state &r = rnd();
  std::lock_guard<std::mutex> g(r.lock);
  r.source = nullptr;
  r.seeded = false;
}

}  // namespace cvtest
