// The module under load from outside: the corvane program with the module, and N phones (10, 100
// and 1,000 sessions) over UDP on loopback, each keeping one encrypted ping in flight (the next
// sent when its answer came). Prints the requests answered per second, the median and
// 99th-percentile latency from the phone's send to its whole answer, and the host's CPU time per
// request (user and system time of the program over the requests answered), to be set against
// the in-process cost of a ping that bench_phone_roundtrip prints. A last run paces one phone's
// pings half a millisecond apart, as phones rather than a load test send them, and prints the
// host's CPU time per request there: what an idle host spends between requests shows there and
// not under load.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cert_factory.h"
#include "corvane_process.h"
#include "phone_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char *kContext = "tova_message_context";
constexpr auto kLoadTime = 1500ms;

// The program's user and system time so far, in seconds (from /proc/PID/stat).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One host program for the whole run.
struct load_host {
  phone_support::cert_factory certs;
  phone_support::key_and_cert phone = certs.issue_rsa("load-phone");
  e2e::corvane_process program;
  int port = 0;
  bool up = false;
  load_host() {
    program.write_corvane_conf({"res_moravi_phone.so"});
    program.write_config("res_moravi_phone.conf",
                         std::string("[general]\nservice_discovery_enabled=no\nmessage_context=") + kContext + "\n");
    program.write_config("moravi_phones_ca.pem", certs.ca().cert_pem);
    port = program.write_sip_conf(kContext);
    up = program.start() && program.wait_booted() && program.wait_for_log(e2e::kModuleStarted);
  }
  ~load_host() { program.stop(); }
};

load_host &env() {
  static load_host h;
  return h;
}

std::string mac_of(int i) {
  char mac[13];
  snprintf(mac, sizeof mac, "02%010X", static_cast<unsigned>(i));
  return mac;
}

double percentile(std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1)))];
}

void BM_UdpLoad(benchmark::State &state) {
  load_host &h = env();
  if (!h.up) {
    state.SkipWithError("the corvane program did not start");
    return;
  }
  const int phones = static_cast<int>(state.range(0));
  // Phones with their sessions, made before the timing.
  std::vector<std::unique_ptr<phone_support::phone_client>> clients;
  for (int i = 0; i < phones; ++i) {
    phone_support::phone_identity id{h.phone.cert_pem, h.phone.key_pem};
    id.mac = mac_of(i);
    clients.push_back(std::make_unique<phone_support::phone_client>("127.0.0.1", static_cast<uint16_t>(h.port), id));
  }
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> openers;
    const int workers = std::min(phones, 16);
    for (int w = 0; w < workers; ++w)
      openers.emplace_back([&, w] {
        for (int i = w; i < phones; i += workers)
          if (!clients[static_cast<size_t>(i)]->handshake(10s).ok) failed++;
      });
    for (auto &t : openers) t.join();
  }
  if (failed.load()) {
    state.SkipWithError("handshakes failed");
    return;
  }

  for (auto _ : state) {
    std::mutex lock;
    std::vector<double> latencies_us;
    std::atomic<long> answered{0}, lost{0};
    const double cpu_before = cpu_seconds(h.program.pid());
    const auto start = clock_type::now();
    const auto deadline = start + kLoadTime;
    std::vector<std::thread> threads;
    for (auto &client : clients)
      threads.emplace_back([&, c = client.get()] {
        std::vector<double> mine;
        while (clock_type::now() < deadline) {
          auto t0 = clock_type::now();
          auto reply = c->request(phone_support::make_ping(), 10s);
          if (!reply) {
            lost++;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        }
        answered += static_cast<long>(mine.size());
        std::lock_guard<std::mutex> g(lock);
        latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
      });
    for (auto &t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = cpu_seconds(h.program.pid()) - cpu_before;
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["requests_per_s"] = static_cast<double>(answered.load()) / elapsed;
    state.counters["median_us"] = percentile(latencies_us, 0.5);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
    state.counters["host_cpu_us_per_request"] = answered.load() ? cpu * 1e6 / static_cast<double>(answered.load()) : 0;
    state.counters["lost"] = static_cast<double>(lost.load());
  }
}
BENCHMARK(BM_UdpLoad)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One phone whose pings start half a millisecond apart (the next waits for the answer to the
// last): the host's CPU time per request when it sleeps between requests.
void BM_UdpPaced(benchmark::State &state) {
  load_host &h = env();
  if (!h.up) {
    state.SkipWithError("the corvane program did not start");
    return;
  }
  constexpr auto kInterval = 500us;
  phone_support::phone_identity id{h.phone.cert_pem, h.phone.key_pem};
  id.mac = mac_of(1 << 20);
  phone_support::phone_client client("127.0.0.1", static_cast<uint16_t>(h.port), id);
  if (!client.handshake(10s).ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  for (auto _ : state) {
    long answered = 0, lost = 0;
    const double cpu_before = cpu_seconds(h.program.pid());
    const auto start = clock_type::now();
    auto next = start;
    while (next < start + kLoadTime) {
      std::this_thread::sleep_until(next);
      next += kInterval;
      if (client.request(phone_support::make_ping(), 10s))
        answered++;
      else
        lost++;
    }
    const double cpu = cpu_seconds(h.program.pid()) - cpu_before;
    state.counters["requests_per_s"] =
        static_cast<double>(answered) / std::chrono::duration<double>(clock_type::now() - start).count();
    state.counters["host_cpu_us_per_request"] = answered ? cpu * 1e6 / static_cast<double>(answered) : 0;
    state.counters["lost"] = static_cast<double>(lost);
  }
}
BENCHMARK(BM_UdpPaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // A thousand phones hold a thousand sockets: let the soft limit on open files go to the hard one.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
