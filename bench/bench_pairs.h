// Timing the module's handling of a request against the same cryptography done directly, in
// turn, in one loop, so that both rates come from the same run and their ratio is fair.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "corvane_testing_msg.h"

namespace bench_pairs {

using clock_type = std::chrono::steady_clock;

inline double seconds(clock_type::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Reports both rates and their ratio (how many times the direct cost the module takes). Every
// `drain_every` rounds the replies the host queued are let through and forgotten, outside the
// timing.
template <typename ModuleStep, typename DirectStep>
void run_paired(benchmark::State &state, ModuleStep module_step, DirectStep direct_step, long drain_every) {
  clock_type::duration module_time{}, direct_time{};
  long n = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    module_step();
    auto t1 = clock_type::now();
    direct_step();
    auto t2 = clock_type::now();
    module_time += t1 - t0;
    direct_time += t2 - t1;
    if (++n % drain_every == 0) {
      state.PauseTiming();
      cvtest::wait_msg_idle(5000);
      cvtest::msg_records_clear();
      state.ResumeTiming();
    }
  }
  state.counters["module_per_s"] = n / seconds(module_time);
  state.counters["openssl_per_s"] = n / seconds(direct_time);
  state.counters["module_over_openssl"] = seconds(module_time) / seconds(direct_time);
}

}  // namespace bench_pairs
