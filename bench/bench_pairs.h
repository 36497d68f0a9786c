// Timing the module's handling of a request against the same work done directly, step by step in
// one loop, so that the machine's load falls on every step alike and their ratios are fair.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_testing.h"
#include "corvane_testing_msg.h"

namespace bench_pairs {

using clock_type = std::chrono::steady_clock;

inline double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// One timed step of a paired run and the name its rate is reported under. `prepare`, when set,
// runs before each timing of the step and is not counted: what the step starts from (a message
// as the host hands it over, say) without the work of making it.
struct timed_step {
  timed_step(const char *step_name, std::function<void()> step, std::function<void()> before = {})
      : name(step_name), run(std::move(step)), prepare(std::move(before)) {}
  const char *name;
  std::function<void()> run;
  std::function<void()> prepare;
  clock_type::duration spent{};
};

// Times each step in turn in one loop and reports each rate (`<name>_per_s`) and the time of each
// step over the time of every later one (`<first>_over_<later>`). Every `drain_every` rounds the
// replies the host queued are let through and forgotten, outside the timing.
inline void run_paired(benchmark::State &state, std::vector<timed_step> steps, long drain_every) {
  long n = 0;
  for (auto _ : state) {
    for (timed_step &step : steps) {
      if (step.prepare) step.prepare();
      auto t0 = clock_type::now();
      step.run();
      step.spent += clock_type::now() - t0;
    }
    if (++n % drain_every == 0) {
      state.PauseTiming();
      cvtest::wait_msg_idle(5000);
      cvtest::msg_records_clear();
      cvtest::log_clear();
      state.ResumeTiming();
    }
  }
  for (const timed_step &step : steps) state.counters[std::string(step.name) + "_per_s"] = n / seconds(step.spent);
  for (size_t i = 0; i < steps.size(); ++i)
    for (size_t j = i + 1; j < steps.size(); ++j)
      state.counters[std::string(steps[i].name) + "_over_" + steps[j].name] =
          seconds(steps[i].spent) / seconds(steps[j].spent);
}

}  // namespace bench_pairs
