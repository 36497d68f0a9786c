// The administrator's lists on configurations of 1,000 and 10,000 phones, each with a line of its
// own. Both grow with the size of the configuration: "moravi_phones show lines" gathers the
// listed names in one walk of the phones, then walks the lines once for each of its two parts.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_module.h"
#include "corvane/lock.h"
#include "corvane_testing.h"
#include "phone_settings.h"
#include "phone_users.h"

namespace {

constexpr int SMALL = 1000;
constexpr int LARGE = 10000;

class bench_host {
 public:
  bench_host() { bench_module::start_host(host_); }
  ~bench_host() {
    if (loaded_) phone_users_shutdown();
    host_.stop();
  }
  void configure(int phones) {
    if (phones == configured_) return;
    std::string text = "[general]\n";
    for (int i = 0; i < phones; ++i) {
      std::string n = std::to_string(10000 + i);
      text += "[p" + n + "]\ntype=phone\nline=" + n + "\n[" + n + "]\ntype=line\n";
    }
    host_.write_config(PHONE_CONFIG_FILE, text);
    if (loaded_) {
      phone_user_load_config(PHONE_CONFIG_FILE);
    } else {
      phone_users_init(PHONE_CONFIG_FILE);
      loaded_ = true;
    }
    configured_ = phones;
    cvtest::log_clear();
  }

 private:
  cvtest::host_fixture host_;
  bool loaded_ = false;
  int configured_ = 0;
};

bench_host *host;

void run_command(benchmark::State &state, const char *command) {
  host->configure(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = cvtest::cli(command).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ShowPhones(benchmark::State &state) { run_command(state, "moravi_phones show phones"); }
void BM_ShowLines(benchmark::State &state) { run_command(state, "moravi_phones show lines"); }
BENCHMARK(BM_ShowPhones)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowLines)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

void print_ratio(const bench_module::ratio_reporter &r, const std::string &name) {
  r.print_growth(name.c_str(), SMALL, LARGE, name + "/" + std::to_string(SMALL), name + "/" + std::to_string(LARGE), 3);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench_host h;
  host = &h;
  bench_module::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "BM_ShowPhones");
  print_ratio(reporter, "BM_ShowLines");
  benchmark::Shutdown();
  return 0;
}
