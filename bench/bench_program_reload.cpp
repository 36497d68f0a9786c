// How a large configuration reload through the program holds up a phone: the corvane program with
// the module and 100,000 configured phones, one phone pinging back to back (every answer
// checked), while `module reload res_moravi_phone` runs through `corvane --exec` three times in a
// row, then as long again with no reload. Prints the median, 99th-percentile and slowest ping
// overlapping a reload, how many were answered during the reloads and a reload's time, beside the
// same figures of the pings with no reload running: a slow ping that the machine's other work
// causes shows in both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"

namespace {

using namespace std::chrono_literals;
using bench_program::clock_type;

constexpr int kPhones = 100000;
constexpr int kReloads = 3;
constexpr auto kSettle = 200ms;  // pings before the first reload, left out

struct ping_time {
  clock_type::time_point sent;
  clock_type::time_point answered;
  double us() const { return std::chrono::duration<double, std::micro>(answered - sent).count(); }
};

struct window {
  clock_type::time_point from;
  clock_type::time_point to;
};

bench_program::failure_tally failed;

void BM_PingDuringProgramReload(benchmark::State &state) {
  static bench_program::program_host host(kPhones);
  if (!host.up()) {
    state.SkipWithError("the corvane program did not start");
    return;
  }
  std::string why;
  auto phones = host.phones({kPhones / 2}, &why);
  if (phones.empty()) {
    state.SkipWithError(("the phone could not open its session and take its token: " + why).c_str());
    return;
  }
  bench_program::bench_phone &phone = *phones[0];
  for (auto _ : state) {
    std::vector<ping_time> pings;
    std::atomic<bool> done{false};
    std::thread pinger([&] {
      while (!done.load()) {
        ping_time t{clock_type::now(), {}};
        const std::string fault = phone.ping();
        t.answered = clock_type::now();
        if (fault.empty())
          pings.push_back(t);
        else
          failed.add(fault);
      }
    });
    std::this_thread::sleep_for(kSettle);
    std::vector<window> reloads;
    bool reloaded = true;
    for (int i = 0; i < kReloads && reloaded; ++i) {
      window w{clock_type::now(), {}};
      reloaded = host.program().exec("module reload res_moravi_phone", 120s).status == 0;
      w.to = clock_type::now();
      reloads.push_back(w);
    }
    // As long again with no reload running.
    const window still{clock_type::now(), clock_type::now() + (reloads.back().to - reloads.front().from)};
    std::this_thread::sleep_until(still.to);
    done.store(true);
    pinger.join();
    if (!reloaded) {
      state.SkipWithError("module reload failed");
      return;
    }
    std::vector<double> quiet, busy;
    for (const ping_time &p : pings) {
      bool overlaps = false;
      for (const window &w : reloads) overlaps = overlaps || (p.answered > w.from && p.sent < w.to);
      if (overlaps)
        busy.push_back(p.us());
      else if (p.sent >= still.from && p.answered <= still.to)
        quiet.push_back(p.us());
    }
    std::sort(quiet.begin(), quiet.end());
    std::sort(busy.begin(), busy.end());
    double reload_ms = 0;
    for (const window &w : reloads) reload_ms += std::chrono::duration<double, std::milli>(w.to - w.from).count();
    state.counters["quiet_median_us"] = bench_program::percentile(quiet, 0.5);
    state.counters["quiet_p99_us"] = bench_program::percentile(quiet, 0.99);
    state.counters["quiet_worst_us"] = bench_program::percentile(quiet, 1.0);
    state.counters["reload_median_us"] = bench_program::percentile(busy, 0.5);
    state.counters["reload_p99_us"] = bench_program::percentile(busy, 0.99);
    state.counters["reload_worst_us"] = bench_program::percentile(busy, 1.0);
    state.counters["pings_during_reload"] = static_cast<double>(busy.size());
    state.counters["reload_ms"] = reload_ms / static_cast<double>(reloads.size());
    state.counters["failed"] = static_cast<double>(failed.total());
  }
}
BENCHMARK(BM_PingDuringProgramReload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench_program::counter_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string run = "BM_PingDuringProgramReload/";
  auto ms = [&](const char *key) { return reporter.counter(run, key).value_or(0) / 1e3; };
  if (auto count = reporter.counter(run, "pings_during_reload"))
    printf(
        "ping during a reload of %d phones through the program: slowest %.2f ms, 99th percentile %.2f ms, "
        "median %.3f ms (with no reload: %.2f ms, %.2f ms, %.3f ms); %.0f answered during %d reloads of %.0f ms\n",
        kPhones, ms("reload_worst_us"), ms("reload_p99_us"), ms("reload_median_us"), ms("quiet_worst_us"),
        ms("quiet_p99_us"), ms("quiet_median_us"), *count, kReloads, reporter.counter(run, "reload_ms").value_or(0));
  failed.print(run);
  benchmark::Shutdown();
  return 0;
}
