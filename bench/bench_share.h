// Whose code a thread's time goes to: the module's or the host's. The thread is interrupted at a
// steady rate of wall time (so time it waits on a lock counts as well as time it computes), its
// stack is walked, and each sample goes to the innermost frame that is either the program's own
// code (where the module is linked) or the host library's; a library either of them calls (the C
// library, OpenSSL) counts for its caller. Samples are kept only while a step is being measured,
// so what a benchmark does around the step is left out.
#pragma once

#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace bench_share {

// What a sample lands in: the module's code, the host's, or neither (a stack that could not be
// walked to either).
enum class owner { neither = 0, module = 1, host = 2 };

struct code_range {
  uintptr_t begin;
  uintptr_t end;
};

// The code of the program and of the host library, found once before any sample is taken and
// only read by the signal handler afterwards.
struct code_map {
  std::vector<code_range> program;
  std::vector<code_range> host;

  static int add_object(dl_phdr_info *info, size_t, void *arg) {
    auto *map = static_cast<code_map *>(arg);
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    std::vector<code_range> *into = nullptr;
    if (!*name && map->program.empty())
      into = &map->program;  // the first object is the program itself
    else if (const char *base = strrchr(name, '/'); base && strncmp(base + 1, "libcorvane.so", 13) == 0)
      into = &map->host;
    if (!into) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
        into->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
    }
    return 0;
  }

  static bool within(const std::vector<code_range> &ranges, uintptr_t pc) {
    for (const code_range &r : ranges)
      if (pc >= r.begin && pc < r.end) return true;
    return false;
  }

  owner of(uintptr_t pc) const {
    if (within(host, pc)) return owner::host;
    if (within(program, pc)) return owner::module;
    return owner::neither;
  }
};

struct sampling_state {
  code_map code;
  std::atomic<bool> measuring{false};
  std::atomic<long> samples[3] = {};
};

inline sampling_state &state() {
  static sampling_state *s = new sampling_state;  // never destroyed: a late signal may still read it
  return *s;
}

inline uintptr_t interrupted_pc(void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

inline void on_sample(int, siginfo_t *, void *context) {
  sampling_state &s = state();
  if (!s.measuring.load(std::memory_order_relaxed)) return;
  const int saved_errno = errno;
  void *frames[128];
  const int n = backtrace(frames, 128);
  // The walk starts in this handler; the interrupted code begins at the interrupted address.
  const uintptr_t pc = interrupted_pc(context);
  int at = 0;
  while (at < n && reinterpret_cast<uintptr_t>(frames[at]) != pc) ++at;
  owner found = owner::neither;
  for (int i = at; i < n && found == owner::neither; ++i) found = s.code.of(reinterpret_cast<uintptr_t>(frames[i]));
  s.samples[static_cast<int>(found)].fetch_add(1, std::memory_order_relaxed);
  errno = saved_errno;
}

// The shares of the samples taken while measuring.
struct shares {
  long samples = 0;
  double module = 0;
  double host = 0;
  double neither = 0;
};

// Samples the thread that makes it, every `interval` of wall time, while a step runs in measure().
class sampler {
 public:
  explicit sampler(std::chrono::microseconds interval = std::chrono::microseconds(200)) {
    sampling_state &s = state();
    static const bool installed = [] {
      dl_iterate_phdr(code_map::add_object, &state().code);
      void *warm[4];
      backtrace(warm, 4);  // loads the unwinder now, not first inside the signal handler
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_sigaction = on_sample;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      // Left in place for good: a signal still on its way after the timer goes must not end the
      // program.
      return sigaction(SIGPROF, &sa, nullptr) == 0;
    }();
    for (auto &n : s.samples) n.store(0);
    sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGPROF;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    armed_ = installed && timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
    if (!armed_) return;
    const long ns = static_cast<long>(std::chrono::nanoseconds(interval).count());
    itimerspec spec{{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    timer_settime(timer_, 0, &spec, nullptr);
  }
  ~sampler() {
    state().measuring.store(false);
    if (armed_) timer_delete(timer_);
  }
  sampler(const sampler &) = delete;
  sampler &operator=(const sampler &) = delete;

  // Runs `step` with its time sampled.
  void measure(const std::function<void()> &step) {
    state().measuring.store(true, std::memory_order_relaxed);
    step();
    state().measuring.store(false, std::memory_order_relaxed);
  }

  shares result() const {
    const sampling_state &s = state();
    shares r;
    long counts[3];
    for (int i = 0; i < 3; ++i) counts[i] = s.samples[i].load();
    r.samples = counts[0] + counts[1] + counts[2];
    if (r.samples == 0) return r;
    const auto total = static_cast<double>(r.samples);
    r.neither = static_cast<double>(counts[0]) / total;
    r.module = static_cast<double>(counts[1]) / total;
    r.host = static_cast<double>(counts[2]) / total;
    return r;
  }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// Runs `prepare` (not sampled) and `step` (sampled) over and over for at least `seconds`, and
// reports the shares as counters of `bench`: module_share, host_share, unattributed_share and the
// number of samples.
inline void measure_shares(benchmark::State &bench, double seconds, const std::function<void()> &step,
                           const std::function<void()> &prepare = {}, const std::function<void()> &every_round = {}) {
  sampler s;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (auto _ : bench) {
    long rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (prepare) prepare();
      s.measure(step);
      if (every_round && ++rounds % 256 == 0) every_round();
    }
  }
  const shares r = s.result();
  bench.counters["module_share"] = r.module;
  bench.counters["host_share"] = r.host;
  bench.counters["unattributed_share"] = r.neither;
  bench.counters["samples"] = static_cast<double>(r.samples);
}

}  // namespace bench_share
