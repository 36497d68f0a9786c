// The module as the benchmarks run it inside one host process: the host started with the
// module's settings lock ready, the messaging layer trusting a test CA, requests injected onto the
// receive queue, a phone's session opened through the handshake, a configuration of many phones
// written, and a reporter that keeps each run's time for the ratios printed after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cert_factory.h"
#include "corvane/lock.h"
#include "corvane/message.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_main.h"
#include "phone_methods.h"
#include "phone_message.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_settings.h"
#include "phone_users.h"

namespace bench_module {

// The Contact every benchmarked phone sends.
constexpr const char *kContact = "<sip:00AABBCCDDEE@127.0.0.1:5062>";

using header_list = std::vector<std::pair<std::string, std::string>>;

// Starts the host quietly (its log kept, not echoed) with the module's settings lock ready.
inline void start_host(cvtest::host_fixture &host) {
  cvtest::log_set_echo(false);
  cvn_mutex_init(&module_cfg_lock);
  host.start();
}

// Loads the messaging layer, trusting the CA of `certs`, and creates its receive queue.
inline void start_messaging(const phone_support::cert_factory &certs) {
  phone_message_set_cert(certs.ca_pem_base64().c_str());
  phone_msg_load(PHONE_CONFIG_FILE);
  phone_msg_incoming_create();
}

// Starts the host with `phones_conf` as the module's file and `voicemail_conf` as the host's
// mailboxes, then the settings, the messaging layer (trusting `certs`), the phones and the phone
// API's methods: what a benchmark of API requests needs before its mailboxes are filled.
inline void start_phone_api(cvtest::host_fixture &host, const phone_support::cert_factory &certs,
                            const std::string &phones_conf, const std::string &voicemail_conf) {
  host.write_config(PHONE_CONFIG_FILE, phones_conf);
  host.write_config("voicemail.conf", voicemail_conf);
  start_host(host);
  load_config();
  start_messaging(certs);
  phone_users_init(PHONE_CONFIG_FILE);
  phone_methods_create_xml();
  phone_methods_create_json();
  phone_method_internal_api_register();
}

// A message with these headers and body, as the host's transport makes it from a phone's request.
inline cvn_msg *make_request(const header_list &headers, const std::string &body) {
  cvn_msg *m = cvn_msg_alloc();
  for (const auto &[k, v] : headers) cvn_msg_set_var(m, k.c_str(), v.c_str());
  if (!body.empty()) cvn_msg_set_body(m, "%s", body.c_str());
  return m;
}

// Hands a message (and the caller's reference) to the module's message technology.
inline void hand_over(cvn_msg *m) { cvn_msg_send(m, "moravi_phone:bench", nullptr); }

// Hands a message with these headers and body to the module's message technology.
inline void inject(const header_list &headers, const std::string &body) { hand_over(make_request(headers, body)); }

// The session id and common password of a handshake of `phone` through the read path.
inline std::pair<std::string, std::string> open_session(const phone_support::key_and_cert &phone) {
  cvtest::msg_records_clear();
  inject({{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_HANDSHAKE}, {PHONE_HDR_CONTACT, kContact}}, phone.cert_pem);
  phone_msg_incoming_unref(phone_msg_incoming_read(0));
  cvtest::wait_queued(1, 5000);
  auto q = cvtest::queued_msgs();
  std::string id = q.back().var(PHONE_HDR_SESSION);
  auto pw = phone_support::rsa_unwrap_b64(phone.key_pem, q.back().var(PHONE_HDR_PASSWORD));
  return {id, pw.value_or("")};
}

// An encrypted request of `type` in `session`, as the host's transport makes it.
inline cvn_msg *encrypted_request(const char *type, const char *id, const std::string &session,
                                  const std::string &salt_text, const std::string &body) {
  return make_request({{PHONE_HDR_REQUEST_TYPE, type},
                       {PHONE_HDR_ID, id},
                       {PHONE_HDR_SESSION, session},
                       {PHONE_HDR_CONTACT, kContact},
                       {PHONE_HDR_SALT, salt_text}},
                      body);
}

// The module's whole handling of a request the host hands over: its message technology queues
// it, the read path takes it off the queue, and it is dispatched (its reply is queued).
inline void handle(cvn_msg *request) {
  hand_over(request);
  phone_msg_incoming_ptr msg(phone_msg_incoming_read(0));
  phone_main_dispatch(msg.get());
}

// Injects an encrypted request of `type` in `session`, takes it off the receive queue and
// dispatches it (its reply is queued).
inline void dispatch_encrypted(const char *type, const char *id, const std::string &session,
                               const std::string &salt_text, const std::string &body) {
  handle(encrypted_request(type, id, session, salt_text, body));
}

// The sections of `phones` phones (p10000, p10001 ...), each with a PIN, a parking extension, a
// contact list and a line of its own (10000, 10001 ...).
inline std::string phones_with_lines(int phones) {
  std::string text;
  for (int i = 0; i < phones; ++i) {
    std::string n = std::to_string(10000 + i);
    text += "[p" + n + "]\ntype=phone\npin=1234\nline=" + n + "\nparking_exten=700\ncontact=contacts/a.xml\n";
    text += "[" + n + "]\ntype=line\nfirst_name=First\nlast_name=Last\nexten=" + n + "\n";
  }
  return text;
}

// A reload is timed over this many seconds at each size, so that the smaller size is timed over
// many reloads (with the caches as warm as repeated reloads leave them) rather than a few.
constexpr double kReloadSeconds = 0.5;

// The name the library gives the reload run of `phones` phones timed over kReloadSeconds.
inline std::string reload_run_name(int phones) {
  char text[64];
  snprintf(text, sizeof text, "BM_Reload/%d/min_time:%0.3f", phones, kReloadSeconds);
  return text;
}

// Prints what the console reporter prints, and keeps each run's time per iteration and its
// counters.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
      counters[r.benchmark_name()] = r.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, benchmark::UserCounters> counters;

  // Prints how many times the time of run `large_run` (on `large` phones) that of `small_run` (on
  // `small` phones) takes, and both times in milliseconds with `ms_digits` decimals; nothing when
  // either run is missing.
  void print_growth(const char *label, int small, int large, const std::string &small_run, const std::string &large_run,
                    int ms_digits) const {
    auto s = seconds.find(small_run);
    auto l = seconds.find(large_run);
    if (s == seconds.end() || l == seconds.end() || s->second <= 0) return;
    printf("%s of %d phones against %d: %.2f times the time (%.*f ms / %.*f ms)\n", label, large, small,
           l->second / s->second, ms_digits, l->second, ms_digits, s->second);
  }

  // The time per iteration of run `name` (in its unit), or 0 when it did not run.
  double time_of(const std::string &name) const {
    auto it = seconds.find(name);
    return it == seconds.end() ? 0 : it->second;
  }

  // Prints `whole` (a time in `unit`) and the parts of it spent in the module's code and in the
  // host's, by the shares that run `share_run` sampled; nothing when either is missing.
  void print_share(const std::string &label, double whole, const char *unit, const std::string &share_run) const {
    auto it = counters.find(share_run);
    if (whole <= 0 || it == counters.end() || !it->second.count("module_share")) return;
    const double module = it->second.at("module_share").value, host = it->second.at("host_share").value;
    printf("%s: %.2f %s, of which the module's code %.2f %s (%.0f %%) and the host's %.2f %s (%.0f %%)\n",
           label.c_str(), whole, unit, whole * module, unit, module * 100, whole * host, unit, host * 100);
  }
};

}  // namespace bench_module
