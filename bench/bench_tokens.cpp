// Token requests a second through the module at 1,000 and 10,000 configured phones, in one host
// process: each request is taken off the receive queue, admitted in the session of its phone,
// dispatched to the token handler (which finds the phone by the user name, builds its token and
// records its location) and its encrypted reply queued. Sixteen phones spread over the
// configuration ask in turn, each from its own session and response URI, as phones that come
// back after an outage ask again. Prints both rates and how many times the rate at 1,000 phones
// the rate at 10,000 is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_module.h"
#include "cert_factory.h"
#include "corvane/message.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_message.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_settings.h"
#include "phone_users.h"

namespace {

constexpr int kSmall = 1000;
constexpr int kLarge = 10000;
constexpr int kAsking = 16;  // phones that ask in turn
constexpr long kDrainEvery = 256;

// One phone that asks for tokens: its session, where it is, and who it says it is.
struct asking_phone {
  std::string session;
  std::string username;
  std::string mac;
  std::string uri;
};

class bench_host {
 public:
  bench_host() {
    bench_module::start_host(host_);
    bench_module::start_messaging(certs_);
  }
  ~bench_host() {
    phone_msg_unload();
    if (configured_) phone_users_shutdown();
    host_.stop();
  }
  bench_host(const bench_host &) = delete;
  bench_host &operator=(const bench_host &) = delete;

  // Loads a configuration of `phones` phones, each with a line of its own whose extension is its
  // name (asking again for the size loaded does nothing).
  void configure(int phones) {
    if (phones == configured_) return;
    host_.write_config(PHONE_CONFIG_FILE,
                       "[general]\nmessage_context=tova_message_context\n" + bench_module::phones_with_lines(phones));
    load_config();
    if (configured_ == 0) {
      phone_users_init(PHONE_CONFIG_FILE);
    } else {
      phone_user_load_config(PHONE_CONFIG_FILE);
    }
    configured_ = phones;
    cvtest::log_clear();
  }

  // The phones that ask, spread evenly over the configuration, each with a session of its own.
  std::vector<asking_phone> asking_phones(int phones) {
    std::vector<asking_phone> all;
    for (int i = 0; i < kAsking; ++i) {
      const int at = i * phones / kAsking + phones / (2 * kAsking);
      char mac[16];
      snprintf(mac, sizeof mac, "02AA%08X", static_cast<unsigned>(at));
      asking_phone p;
      p.session = bench_module::open_session(phone_).first;
      p.username = std::to_string(10000 + at);
      p.mac = mac;
      p.uri = "sip:" + p.mac + "@127.0.0.1:" + std::to_string(20000 + i);
      all.push_back(p);
      // Its first token authenticates the session, so the next handshake opens one of its own.
      ask(p);
      cvtest::wait_msg_idle(5000);
      cvtest::msg_records_clear();
    }
    return all;
  }

  // One token request of `p`, handled as the module handles one the host hands over.
  static void ask(const asking_phone &p) {
    bench_module::handle(bench_module::make_request({{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_TOKEN},
                                                     {PHONE_HDR_ID, "t"},
                                                     {PHONE_HDR_SESSION, p.session},
                                                     {PHONE_HDR_CONTACT, bench_module::kContact},
                                                     {PHONE_HDR_RESPONSE_URI, p.uri},
                                                     {PHONE_HDR_USERNAME, p.username},
                                                     {PHONE_HDR_MAC, p.mac}},
                                                    ""));
  }

 private:
  cvtest::host_fixture host_;
  phone_support::cert_factory certs_;
  phone_support::key_and_cert phone_ = certs_.issue_rsa("token-phone");
  int configured_ = 0;
};

bench_host *host;

// Whether the last reply queued carries a token (a refused request carries none).
bool last_reply_has_token() {
  cvtest::wait_msg_idle(5000);
  auto q = cvtest::queued_msgs();
  return !q.empty() && !q.back().var(PHONE_HDR_CONFIG_TOKEN).empty();
}

void BM_TokenRequests(benchmark::State &state) {
  const int phones = static_cast<int>(state.range(0));
  host->configure(phones);
  const std::vector<asking_phone> asking = host->asking_phones(phones);
  bench_host::ask(asking[0]);
  if (!last_reply_has_token()) {
    state.SkipWithError("a token request was refused");
    return;
  }
  cvtest::msg_records_clear();
  // The shipped host keeps no copy of the messages it routes; the test recorder's are left out.
  cvtest::msg_records_pause(true);
  long n = 0;
  for (auto _ : state) {
    bench_host::ask(asking[static_cast<size_t>(n) % asking.size()]);
    if (++n % kDrainEvery == 0) {
      state.PauseTiming();
      cvtest::wait_msg_idle(5000);
      state.ResumeTiming();
    }
  }
  cvtest::msg_records_pause(false);
  cvtest::wait_msg_idle(5000);
  cvtest::msg_records_clear();
  cvtest::log_clear();
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenRequests)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench_host h;
  host = &h;
  bench_module::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double small = reporter.time_of("BM_TokenRequests/" + std::to_string(kSmall));
  const double large = reporter.time_of("BM_TokenRequests/" + std::to_string(kLarge));
  if (small > 0 && large > 0) {
    printf("token requests at %d phones: %.0f a second; at %d phones: %.0f a second; %d over %d: %.2f\n", kSmall,
           1e6 / small, kLarge, 1e6 / large, kLarge, kSmall, small / large);
  }
  benchmark::Shutdown();
  return 0;
}
