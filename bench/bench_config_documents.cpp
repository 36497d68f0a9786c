// Configuration documents per second for one phone of a configuration of 10,000 phones and
// lines, and the time of a full reload of that configuration against one of 1,000 phones: the
// ratio shows how the cost of a reload grows with the configuration. Both are printed with the
// parts of their time spent in the module's code and in the host's, sampled in runs of their own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench_module.h"
#include "bench_share.h"
#include "corvane/lock.h"
#include "corvane/strings.h"
#include "corvane_testing.h"
#include "phone_documents.h"
#include "phone_firmware.h"
#include "phone_settings.h"
#include "phone_user.h"
#include "phone_users.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

constexpr int LARGE = 10000;
constexpr int SMALL = 1000;

// One host for the whole run, with phones and lines loaded and a firmware registry.
class bench_host {
 public:
  bench_host() {
    bench_module::start_host(host_);
    std::filesystem::create_directories(host_.config_dir() + "/fw");
    host_.write_config("fw/moravi_phones_firmware.conf",
                       "[vx3]\nversion=1.0\nfile=vx3.rom\n[vx5]\nversion=2.0\nfile=vx5.rom\n"
                       "[vx7]\nversion=3.0\nfile=vx7.rom\n");
  }
  ~bench_host() {
    if (loaded_) {
      firmware_registry_release();
      phone_users_shutdown();
    }
    host_.stop();
  }

  // Writes a configuration of `phones` phones, each with a line of its own, and loads it.
  void configure(int phones) {
    std::string text =
        "[general]\nfirmware_url_prefix=http://127.0.0.1/fw\nfirmware_package_directory=" + host_.config_dir() +
        "/fw\n" + bench_module::phones_with_lines(phones);
    host_.write_config(PHONE_CONFIG_FILE, text);
    load_config();
    if (!loaded_) {
      phone_users_init(PHONE_CONFIG_FILE);
      firmware_registry_create();
      firmware_load_config();
      loaded_ = true;
    } else {
      reload();
    }
  }

  static void reload() {
    phone_user_load_config(PHONE_CONFIG_FILE);
    firmware_reload();
    cvtest::log_clear();
  }

 private:
  cvtest::host_fixture host_;
  bool loaded_ = false;
};

bench_host *host;

void BM_Reload(benchmark::State &state) {
  host->configure(static_cast<int>(state.range(0)));
  for (auto _ : state) bench_host::reload();
}
BENCHMARK(BM_Reload)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond)->MinTime(bench_module::kReloadSeconds);

// The reload of the large configuration, sampled for the module's and the host's shares of its
// time.
void BM_ReloadShare(benchmark::State &state) {
  host->configure(LARGE);
  bench_share::measure_shares(state, 0.3, [] { bench_host::reload(); });
}
BENCHMARK(BM_ReloadShare)->Iterations(1);

// The large configuration, and the phone whose document is timed; none (the run skipped) when it
// is missing.
phone_ref<phone_user> document_phone(benchmark::State &state) {
  host->configure(LARGE);
  phone_ref<phone_user> user(phone_user_find("p15000"));
  if (!user) state.SkipWithError("phone missing");
  return user;
}

// After the reloads, so that the reload of 1,000 phones is timed on a host that never held more.
void BM_ConfigDocument(benchmark::State &state) {
  phone_ref<phone_user> user = document_phone(state);
  if (!user) return;
  cvn_str *out = cvn_str_create(1024);
  for (auto _ : state) {
    phone_scoped_lock settings(&module_cfg_lock);
    cvn_str_reset(out);
    phone_user_get_config(user.get(), &out, "127.0.0.1", "5060", "", "vx5");
    benchmark::DoNotOptimize(cvn_str_buffer(out));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(cvn_str_strlen(out));
  cvn_str_free(out);
}
BENCHMARK(BM_ConfigDocument);

// The same documents, sampled for the module's and the host's shares of their time.
void BM_ConfigDocumentShare(benchmark::State &state) {
  phone_ref<phone_user> user = document_phone(state);
  if (!user) return;
  cvn_str *out = cvn_str_create(1024);
  bench_share::measure_shares(state, 0.3, [&] {
    phone_scoped_lock settings(&module_cfg_lock);
    cvn_str_reset(out);
    phone_user_get_config(user.get(), &out, "127.0.0.1", "5060", "", "vx5");
    benchmark::DoNotOptimize(cvn_str_buffer(out));
  });
  cvn_str_free(out);
}
BENCHMARK(BM_ConfigDocumentShare)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench_host h;
  host = &h;
  bench_module::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_growth("reload", SMALL, LARGE, bench_module::reload_run_name(SMALL),
                        bench_module::reload_run_name(LARGE), 2);
  reporter.print_share("reload of " + std::to_string(LARGE) + " phones",
                       reporter.time_of(bench_module::reload_run_name(LARGE)), "ms", "BM_ReloadShare/iterations:1");
  reporter.print_share("configuration document, " + std::to_string(LARGE) + " phones",
                       reporter.time_of("BM_ConfigDocument") / 1e3, "us", "BM_ConfigDocumentShare/iterations:1");
  benchmark::Shutdown();
  return 0;
}
