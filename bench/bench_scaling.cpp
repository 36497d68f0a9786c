// How the module scales with the number of phones: the time of a full reload and the rate of
// configuration documents at 1,000 and 10,000 phones (and 100,000 with --with-100k, which CI
// leaves out for time), printed with the growth ratios of the reload (--with-sizes adds sizes
// between and beyond and prints each size's time a phone); and the latency of an
// encrypted ping (median and worst) while another thread reloads a configuration of 10,000 phones
// over and over, against the same pings with no reload running. A reload's and a document's time
// is printed with the parts of it spent in the module's code and in the host's, sampled in runs
// of their own (the sampling costs time of its own, so the figures are timed without it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_module.h"
#include "bench_share.h"
#include "cert_factory.h"
#include "corvane/lock.h"
#include "corvane/message.h"
#include "corvane/strings.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_documents.h"
#include "phone_firmware.h"
#include "phone_main.h"
#include "phone_message.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_settings.h"
#include "phone_user.h"
#include "phone_users.h"
#include "scoped_lock.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kReloadUnderPing = 10000;

// One host for the whole run: settings, phones and lines, the firmware registry and the messaging
// layer, as the module has them once loaded.
class bench_host {
 public:
  bench_host() {
    bench_module::start_host(host_);
    std::filesystem::create_directories(host_.config_dir() + "/fw");
    host_.write_config("fw/moravi_phones_firmware.conf", "[vx5]\nversion=2.0\nfile=vx5.rom\n");
    configure(1);
    bench_module::start_messaging(certs_);
  }
  ~bench_host() {
    phone_msg_unload();
    firmware_registry_release();
    phone_users_shutdown();
    host_.stop();
  }
  bench_host(const bench_host &) = delete;
  bench_host &operator=(const bench_host &) = delete;

  // Writes a configuration of `phones` phones, each with a line of its own, and loads it (once per
  // size: asking again for the size loaded does nothing).
  void configure(int phones) {
    if (phones == configured_) return;
    std::string text =
        "[general]\nmessage_context=tova_message_context\nfirmware_url_prefix=http://127.0.0.1/fw\n"
        "firmware_package_directory=" +
        host_.config_dir() + "/fw\n" + bench_module::phones_with_lines(phones);
    host_.write_config(PHONE_CONFIG_FILE, text);
    load_config();
    if (configured_ == 0) {
      phone_users_init(PHONE_CONFIG_FILE);
      firmware_registry_create();
      firmware_load_config();
    } else {
      reload();
    }
    configured_ = phones;
  }

  static void reload() {
    phone_user_load_config(PHONE_CONFIG_FILE);
    firmware_reload();
  }

  // Opens a session through the handshake: its id and common password.
  std::pair<std::string, std::string> open_session() { return bench_module::open_session(phone_); }

 private:
  cvtest::host_fixture host_;
  phone_support::cert_factory certs_;
  phone_support::key_and_cert phone_ = certs_.issue_rsa("scaling-phone");
  int configured_ = 0;
};

bench_host *host;

constexpr int kLargest = 100000;  // run only with --with-100k
// Sizes between and beyond, with --with-sizes: where a reload's time per phone changes.
constexpr int kMoreSizes[] = {2000, 4000, 8000, 16000, 32000, 64000};

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(10000); }

// Also counts the fastest reload of the run, the figure least moved by other work on the machine.
void BM_Reload(benchmark::State &state) {
  host->configure(static_cast<int>(state.range(0)));
  double fastest_ms = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    bench_host::reload();
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    if (fastest_ms == 0 || ms < fastest_ms) fastest_ms = ms;
    state.PauseTiming();
    cvtest::log_clear();
    state.ResumeTiming();
  }
  state.counters["fastest_ms"] = fastest_ms;
}
BENCHMARK(BM_Reload)->Apply(sizes)->Unit(benchmark::kMillisecond)->MinTime(bench_module::kReloadSeconds);

// How long the share runs sample their step.
constexpr double kShareSeconds = 0.3;

// The name the library gives the share run `base` of `phones` phones.
std::string share_run_name(const char *base, int phones) {
  return std::string(base) + "/" + std::to_string(phones) + "/iterations:1";
}

// The same reloads, sampled for the module's and the host's shares of their time.
void BM_ReloadShare(benchmark::State &state) {
  host->configure(static_cast<int>(state.range(0)));
  bench_share::measure_shares(
      state, kShareSeconds, [] { bench_host::reload(); }, [] { cvtest::log_clear(); });
}
BENCHMARK(BM_ReloadShare)->Apply(sizes)->Iterations(1);

// The configuration of the run's size, and the phone in its middle whose document is timed; none
// (the run skipped) when it is missing.
phone_ref<phone_user> document_phone(benchmark::State &state) {
  const int phones = static_cast<int>(state.range(0));
  host->configure(phones);
  phone_ref<phone_user> user(phone_user_find(("p" + std::to_string(10000 + phones / 2)).c_str()));
  if (!user) state.SkipWithError("phone missing");
  return user;
}

void BM_ConfigDocument(benchmark::State &state) {
  phone_ref<phone_user> user = document_phone(state);
  if (!user) return;
  cvn_str *out = cvn_str_create(4096);
  for (auto _ : state) {
    phone_scoped_lock settings(&module_cfg_lock);
    cvn_str_reset(out);
    phone_user_get_config(user.get(), &out, "127.0.0.1", "5060", "", "vx5");
    benchmark::DoNotOptimize(cvn_str_buffer(out));
  }
  state.counters["documents_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cvn_str_free(out);
}
BENCHMARK(BM_ConfigDocument)->Apply(sizes);

// The same documents, sampled for the module's and the host's shares of their time.
void BM_ConfigDocumentShare(benchmark::State &state) {
  phone_ref<phone_user> user = document_phone(state);
  if (!user) return;
  cvn_str *out = cvn_str_create(4096);
  bench_share::measure_shares(state, kShareSeconds, [&] {
    phone_scoped_lock settings(&module_cfg_lock);
    cvn_str_reset(out);
    phone_user_get_config(user.get(), &out, "127.0.0.1", "5060", "", "vx5");
    benchmark::DoNotOptimize(cvn_str_buffer(out));
  });
  cvn_str_free(out);
}
BENCHMARK(BM_ConfigDocumentShare)->Apply(sizes)->Iterations(1);

// Times `count` encrypted pings one after another, each from its injection to its reply queued.
std::vector<double> ping_latencies_us(const std::string &session, const std::string &password, int count,
                                      const std::atomic<bool> *until_false = nullptr) {
  auto salt = phone_support::random_salt();
  const std::string salt_text = phone_support::salt_text(salt);
  const std::string body = phone_support::base64_encode(
      phone_support::aes_encrypt(phone_support::derive_key_iv(password, salt), "ping body of a phone"));
  std::vector<double> us;
  for (int i = 0; i < count || (until_false && until_false->load()); ++i) {
    auto t0 = clock_type::now();
    bench_module::dispatch_encrypted(PHONE_REQ_PING, "p", session, salt_text, body);
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    if (us.size() % 256 == 0) {
      cvtest::wait_msg_idle(5000);
      cvtest::msg_records_clear();
    }
  }
  return us;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1)))];
}

// Pings answered while another thread reloads 10,000 phones three times in a row, against the
// same number of pings with no reload running. The pings are answered on a thread of their own,
// as the module's service thread answers them, never on the thread that loaded the configuration:
// that thread's allocator arena holds the phones a reload frees, and its pings would wait on the
// reload's frees, which no phone's request does.
void BM_PingDuringReload(benchmark::State &state) {
  host->configure(kReloadUnderPing);
  auto [session, password] = host->open_session();
  // The shipped host keeps no copy of the messages it routes; the test recorder's are left out.
  cvtest::msg_records_pause(true);
  for (auto _ : state) {
    std::vector<double> quiet, busy;
    std::thread service([&, &session = session, &password = password] {
      quiet = ping_latencies_us(session, password, 2000);
      std::atomic<bool> reloading{true};
      std::thread reloader([&] {
        for (int i = 0; i < 3; ++i) bench_host::reload();
        reloading.store(false);
      });
      busy = ping_latencies_us(session, password, 0, &reloading);
      reloader.join();
    });
    service.join();
    state.counters["quiet_median_us"] = percentile(quiet, 0.5);
    state.counters["quiet_worst_us"] = percentile(quiet, 1.0);
    state.counters["reload_median_us"] = percentile(busy, 0.5);
    state.counters["reload_worst_us"] = percentile(busy, 1.0);
    state.counters["pings_during_reload"] = static_cast<double>(busy.size());
  }
  cvtest::msg_records_pause(false);
  cvtest::wait_msg_idle(5000);
  cvtest::msg_records_clear();
  cvtest::log_clear();
}
BENCHMARK(BM_PingDuringReload)->Unit(benchmark::kMillisecond)->Iterations(1);

void print_growth(const bench_module::ratio_reporter &r, int small, int large) {
  r.print_growth("reload", small, large, bench_module::reload_run_name(small), bench_module::reload_run_name(large), 2);
}

// A reload's time a phone at every size that ran, smallest first: over all its reloads and its
// fastest.
void print_per_phone(const bench_module::ratio_reporter &r, bool with_100k) {
  std::vector<int> all = {1000, 10000};
  all.insert(all.end(), std::begin(kMoreSizes), std::end(kMoreSizes));
  if (with_100k) all.push_back(kLargest);
  std::sort(all.begin(), all.end());
  for (int phones : all) {
    const std::string name = bench_module::reload_run_name(phones);
    auto it = r.seconds.find(name);
    if (it == r.seconds.end()) continue;
    const auto &counters = r.counters.at(name);
    auto fastest = counters.find("fastest_ms");
    printf("reload of %d phones: %.2f us a phone (the fastest reload %.2f us a phone)\n", phones,
           it->second * 1e3 / phones, fastest == counters.end() ? 0.0 : fastest->second.value * 1e3 / phones);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Our own flags go before the library sees the rest.
  bool with_100k = false;
  bool with_sizes = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--with-100k"))
      with_100k = true;
    else if (!strcmp(argv[i], "--with-sizes"))
      with_sizes = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (with_100k) {
    benchmark::RegisterBenchmark("BM_Reload", BM_Reload)
        ->Arg(kLargest)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(bench_module::kReloadSeconds);
    benchmark::RegisterBenchmark("BM_ConfigDocument", BM_ConfigDocument)->Arg(kLargest);
  }
  if (with_sizes) {
    for (int phones : kMoreSizes)
      benchmark::RegisterBenchmark("BM_Reload", BM_Reload)
          ->Arg(phones)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(bench_module::kReloadSeconds);
  }
  benchmark::Initialize(&argc, argv);
  bench_host h;
  host = &h;
  bench_module::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_growth(reporter, 1000, 10000);
  if (with_100k) print_growth(reporter, 10000, kLargest);
  for (int phones : {1000, 10000}) {
    const std::string n = std::to_string(phones);
    reporter.print_share("reload of " + n + " phones", reporter.time_of(bench_module::reload_run_name(phones)), "ms",
                         share_run_name("BM_ReloadShare", phones));
    reporter.print_share("configuration document, " + n + " phones", reporter.time_of("BM_ConfigDocument/" + n) / 1e3,
                         "us", share_run_name("BM_ConfigDocumentShare", phones));
  }
  if (with_sizes) print_per_phone(reporter, with_100k);
  benchmark::Shutdown();
  return 0;
}
