// The module under load from outside: the corvane program with the module and a configuration of
// phones, and phones over UDP on loopback, each with a certificate of its own, its session opened
// and its token taken before the timing, each keeping one request in flight (the next sent when
// its answer came). Only answers that decrypt and carry what was asked for count; any other is a
// failure, printed by kind after the run.
//
// The runs: encrypted pings of 10, 100 and 1,000 phones (1,000 configured); a mix of ping, token
// and configuration requests 1:1:1 of the 1,000 phones; token requests of 100 phones spread over
// 1,000 and over 10,000 configured phones. Each prints the requests answered per second, the
// median and 99th-percentile latency from the phone's send to its whole answer, and the host's
// CPU time per request (user and system time of the program over the requests answered), to be
// set against the in-process cost of a ping that bench_phone_roundtrip prints. After the runs come
// the mix's rate over the pings' and the token rate at 10,000 phones over that at 1,000. A last
// run paces one phone's pings half a millisecond apart, as phones rather than a load test send
// them, and prints the host's CPU time per request there: what an idle host spends between
// requests shows there and not under load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"

namespace {

using namespace std::chrono_literals;
using bench_program::bench_phone;
using bench_program::clock_type;

constexpr auto kLoadTime = 1500ms;
constexpr int kPhones = 1000;       // configured for the pings and the mix
constexpr int kManyPhones = 10000;  // configured for the second token run
constexpr int kTokenPhones = 100;   // phones asking for tokens, spread over those configured

bench_program::program_host &env() {
  static bench_program::program_host h(kPhones);
  return h;
}

// Failures by run, printed after every run.
std::map<std::string, bench_program::failure_tally> &failures() {
  static std::map<std::string, bench_program::failure_tally> f;
  return f;
}

// The phones of these indexes with the program configured for `configured` phones; none (the run
// skipped with the reason) when that could not be had.
std::vector<bench_phone *> ready_phones(benchmark::State &state, int configured, const std::vector<int> &indexes) {
  bench_program::program_host &h = env();
  if (!h.up()) {
    state.SkipWithError("the corvane program did not start");
    return {};
  }
  if (!h.configure(configured)) {
    state.SkipWithError("the module did not reload its phones");
    return {};
  }
  std::string why;
  auto phones = h.phones(indexes, &why);
  if (phones.empty()) state.SkipWithError(("a phone could not open its session and take its token: " + why).c_str());
  return phones;
}

std::vector<int> first(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// `n` phones spread evenly over `configured`.
std::vector<int> spread(int n, int configured) {
  std::vector<int> v;
  for (int k = 0; k < n; ++k) v.push_back(static_cast<int>(static_cast<long>(k) * configured / n));
  return v;
}

// Runs `step` in a closed loop of `phones`; the failures are kept under `run`.
void run_load(benchmark::State &state, const std::string &run, const std::vector<bench_phone *> &phones,
              const std::function<std::string(bench_phone &, long)> &step) {
  bench_program::failure_tally &failed = failures()[run];
  for (auto _ : state) {
    bench_program::loop_result r = bench_program::run_closed_loop(env(), phones, kLoadTime, step, failed);
    state.counters["requests_per_s"] = static_cast<double>(r.verified) / r.seconds;
    state.counters["median_us"] = bench_program::percentile(r.latencies_us, 0.5);
    state.counters["p99_us"] = bench_program::percentile(r.latencies_us, 0.99);
    state.counters["host_cpu_us_per_request"] = r.verified ? r.cpu_seconds * 1e6 / static_cast<double>(r.verified) : 0;
    state.counters["failed"] = static_cast<double>(failed.total());
  }
}

void BM_UdpLoad(benchmark::State &state) {
  auto phones = ready_phones(state, kPhones, first(static_cast<int>(state.range(0))));
  if (phones.empty()) return;
  run_load(state, "BM_UdpLoad/" + std::to_string(state.range(0)), phones,
           [](bench_phone &p, long) { return p.ping(); });
}
BENCHMARK(BM_UdpLoad)->Arg(10)->Arg(100)->Arg(kPhones)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Each phone in turn: a ping, a token request, a configuration request with its token.
void BM_UdpMix(benchmark::State &state) {
  auto phones = ready_phones(state, kPhones, first(kPhones));
  if (phones.empty()) return;
  run_load(state, "BM_UdpMix/" + std::to_string(kPhones), phones, [](bench_phone &p, long n) {
    switch (n % 3) {
      case 0:
        return p.ping();
      case 1:
        return p.token();
      default:
        return p.config();
    }
  });
}
BENCHMARK(BM_UdpMix)->Arg(kPhones)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_UdpToken(benchmark::State &state) {
  const int configured = static_cast<int>(state.range(0));
  auto phones = ready_phones(state, configured, spread(kTokenPhones, configured));
  if (phones.empty()) return;
  run_load(state, "BM_UdpToken/" + std::to_string(configured), phones, [](bench_phone &p, long) { return p.token(); });
}
BENCHMARK(BM_UdpToken)->Arg(kPhones)->Arg(kManyPhones)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One phone whose pings start half a millisecond apart (the next waits for the answer to the
// last): the host's CPU time per request when it sleeps between requests.
void BM_UdpPaced(benchmark::State &state) {
  bench_program::program_host &h = env();
  auto phones = ready_phones(state, h.configured(), {0});
  if (phones.empty()) return;
  bench_program::failure_tally &failed = failures()["BM_UdpPaced"];
  constexpr auto kInterval = 500us;
  for (auto _ : state) {
    long answered = 0;
    const double cpu_before = h.cpu_seconds();
    const auto start = clock_type::now();
    auto next = start;
    while (next < start + kLoadTime) {
      std::this_thread::sleep_until(next);
      next += kInterval;
      const std::string fault = phones[0]->ping();
      if (fault.empty())
        answered++;
      else
        failed.add(fault);
    }
    const double cpu = h.cpu_seconds() - cpu_before;
    state.counters["requests_per_s"] =
        static_cast<double>(answered) / std::chrono::duration<double>(clock_type::now() - start).count();
    state.counters["host_cpu_us_per_request"] = answered ? cpu * 1e6 / static_cast<double>(answered) : 0;
    state.counters["failed"] = static_cast<double>(failed.total());
  }
}
BENCHMARK(BM_UdpPaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Prints the rate of run `over` against that of run `under` (names up to their argument); nothing
// when either did not run.
void print_rate_ratio(const bench_program::counter_reporter &r, const char *label, const std::string &over,
                      const std::string &under) {
  auto a = r.counter(over, "requests_per_s");
  auto b = r.counter(under, "requests_per_s");
  if (!a || !b || *b <= 0) return;
  printf("%s: %.2f times the rate (%.0f a second / %.0f a second)\n", label, *a / *b, *a, *b);
}

}  // namespace

int main(int argc, char **argv) {
  bench_program::raise_open_files_limit();
  benchmark::Initialize(&argc, argv);
  bench_program::counter_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string phones = std::to_string(kPhones) + "/";
  const std::string many = std::to_string(kManyPhones) + "/";
  print_rate_ratio(reporter, ("mix 1:1:1 of " + std::to_string(kPhones) + " phones against their pings alone").c_str(),
                   "BM_UdpMix/" + phones, "BM_UdpLoad/" + phones);
  print_rate_ratio(
      reporter,
      ("token requests with " + std::to_string(kManyPhones) + " phones configured against " + std::to_string(kPhones))
          .c_str(),
      "BM_UdpToken/" + many, "BM_UdpToken/" + phones);
  for (const auto &[run, tally] : failures()) tally.print(run);
  benchmark::Shutdown();
  return 0;
}
