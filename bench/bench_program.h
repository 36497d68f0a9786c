// The corvane program with the module, as the program-level benchmarks run it: a configuration of
// numbered phones, each with a PIN and a line of its own, and phones that play against it over UDP
// on loopback. Every phone has a certificate of its own, opens its session and takes its token
// before any timing, and every answer it gets is decrypted and checked; an answer that is not what
// the request asks for is a failure, counted by what came instead and printed after the run.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cert_factory.h"
#include "corvane_process.h"
#include "doc_parsers.h"
#include "phone_client.h"

namespace bench_program {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kContext = "tova_message_context";
constexpr const char *kPin = "1234";
constexpr auto kReplyTimeout = 10s;

// Phone `i` of a configuration: its line, its name and its device's MAC address.
inline std::string line_of(int i) { return std::to_string(10000 + i); }
inline std::string phone_name_of(int i) { return "p" + line_of(i); }
inline std::string mac_of(int i) {
  char mac[13];
  snprintf(mac, sizeof mac, "02%010X", static_cast<unsigned>(i));
  return mac;
}

// The module's settings and `phones` phones: a phone takes its token by its line's name and PIN.
inline std::string module_conf(int phones) {
  std::string text =
      std::string("[general]\nservice_discovery_enabled=no\nconfig_auth=pin\nmessage_context=") + kContext + "\n";
  text.reserve(text.size() + static_cast<size_t>(phones) * 96);
  for (int i = 0; i < phones; ++i) {
    const std::string n = line_of(i);
    text += "[p" + n + "]\ntype=phone\npin=" + kPin + "\nline=" + n + "\n";
    text += "[" + n + "]\ntype=line\nfirst_name=First\nlast_name=Last\nexten=" + n + "\n";
  }
  return text;
}

// The answers that failed their check, by what came instead.
class failure_tally {
 public:
  void add(const std::string &what) {
    std::lock_guard<std::mutex> g(lock_);
    ++counts_[what];
  }
  long total() const {
    std::lock_guard<std::mutex> g(lock_);
    long n = 0;
    for (const auto &[what, count] : counts_) n += count;
    return n;
  }
  // One line for the run, then one for each kind of failure; nothing when none failed.
  void print(const std::string &run) const {
    std::lock_guard<std::mutex> g(lock_);
    if (counts_.empty()) return;
    long n = 0;
    for (const auto &[what, count] : counts_) n += count;
    printf("%s: %ld answers failed their check\n", run.c_str(), n);
    for (const auto &[what, count] : counts_) printf("  %ld x %s\n", count, what.c_str());
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, long> counts_;
};

// Why `reply` is not an encrypted answer of `type` with status 0; empty when it is.
inline std::string answer_fault(const std::optional<phone_support::phone_message> &reply, const char *type) {
  if (!reply) return "no answer within the timeout";
  const std::string got = reply->response_type();
  if (got != type || reply->error_id() != 0) {
    std::string body = reply->body.substr(0, 60);
    return "answer " + (got.empty() ? std::string("without a type") : got) + " " + std::to_string(reply->error_id()) +
           (body.empty() ? "" : ": " + body);
  }
  if (!reply->encrypted || !reply->body_ok) return std::string(type) + " not decrypted";
  return "";
}

// A phone of the configuration over UDP. One thread drives it at a time.
class bench_phone {
 public:
  bench_phone(int index, int port, const phone_support::key_and_cert &cert)
      : index_(index), client_("127.0.0.1", static_cast<uint16_t>(port), identity(index, cert)) {}

  int index() const { return index_; }

  // Opens the session and takes the token: empty when both went well, else what went wrong.
  std::string open() {
    try {
      auto hs = client_.handshake(kReplyTimeout);
      if (!hs.ok) return "handshake: " + hs.error;
    } catch (const std::exception &e) {
      return std::string("handshake: ") + e.what();
    }
    return token();
  }

  // One request each, its answer checked: empty when it is what the request asks for, else what
  // came instead.
  std::string ping() {
    return ask(phone_support::make_ping(), "PingResponse", [](const phone_support::phone_message &m) {
      return m.body == "empty body" ? "" : "PingResponse with another body";
    });
  }
  std::string token() {
    return ask(phone_support::make_token_request(line_of(index_), kPin), "TokenResponse",
               [this](const phone_support::phone_message &m) {
                 auto t = client_.secret_header(m, phone_support::hdr::config_token);
                 if (!t) return "TokenResponse without a token";
                 if (t->rfind(phone_name_of(index_) + "-" + mac_of(index_) + "-", 0) != 0)
                   return "TokenResponse with another phone's token";
                 token_ = *t;
                 return "";
               });
  }
  std::string config() {
    return ask(phone_support::make_config_request(token_), "ConfigResponse",
               [this](const phone_support::phone_message &m) {
                 auto doc = doc_parsers::parse_xml(m.body);
                 xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
                 if (!root || xmlStrcmp(root->name, BAD_CAST "config")) return "ConfigResponse without a document";
                 if (m.body.find(line_of(index_)) == std::string::npos)
                   return "ConfigResponse without the phone's line";
                 return "";
               });
  }

 private:
  static phone_support::phone_identity identity(int index, const phone_support::key_and_cert &cert) {
    phone_support::phone_identity id{cert.cert_pem, cert.key_pem};
    id.mac = mac_of(index);
    return id;
  }

  std::string ask(const phone_support::phone_request &req, const char *type,
                  const std::function<const char *(const phone_support::phone_message &)> &check) {
    std::optional<phone_support::phone_message> reply;
    try {
      reply = client_.request(req, kReplyTimeout);
    } catch (const std::exception &e) {
      return std::string("no SIP answer: ") + e.what();
    }
    std::string fault = answer_fault(reply, type);
    if (fault.empty()) fault = check(*reply);
    return fault;
  }

  int index_;
  phone_support::phone_client client_;
  std::string token_;
};

// The program's user and system time so far, in seconds (from /proc/PID/stat).
inline double cpu_seconds(pid_t pid) {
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

// Many phones hold many sockets: lets the soft limit on open files go to the hard one.
inline void raise_open_files_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// One program for the whole run, and the phones that have played against it so far.
class program_host {
 public:
  explicit program_host(int phones) {
    program_.write_corvane_conf({"res_moravi_phone.so"});
    program_.write_config("res_moravi_phone.conf", module_conf(phones));
    program_.write_config("moravi_phones_ca.pem", certs_.ca().cert_pem);
    port_ = program_.write_sip_conf(kContext);
    up_ = program_.start() && program_.wait_booted(120s) && program_.wait_for_log(e2e::kModuleStarted, 120s);
    if (up_) configured_ = phones;
  }
  ~program_host() { program_.stop(); }
  program_host(const program_host &) = delete;
  program_host &operator=(const program_host &) = delete;

  bool up() const { return up_; }
  int configured() const { return configured_; }
  e2e::corvane_process &program() { return program_; }
  double cpu_seconds() const { return bench_program::cpu_seconds(program_.pid()); }

  // Configures `phones` phones, rewriting the file and reloading the module when that is another
  // number; false when the reload failed.
  bool configure(int phones) {
    if (phones == configured_) return true;
    program_.write_config("res_moravi_phone.conf", module_conf(phones));
    if (program_.exec("module reload res_moravi_phone", 120s).status != 0) return false;
    configured_ = phones;
    return true;
  }

  // The phones of these indexes, each with its session and token: the first time a phone is asked
  // for it gets its certificate, opens its session and takes its token. None, with `why` set,
  // when a phone could not.
  std::vector<bench_phone *> phones(const std::vector<int> &indexes, std::string *why) {
    std::vector<int> missing;
    for (int i : indexes)
      if (!pool_.count(i)) missing.push_back(i);
    std::vector<std::unique_ptr<bench_phone>> made(missing.size());
    std::vector<std::string> faults(missing.size());
    std::vector<std::thread> openers;
    const size_t workers = std::min<size_t>(missing.size(), 16);
    for (size_t w = 0; w < workers; ++w)
      openers.emplace_back([&, w] {
        for (size_t k = w; k < missing.size(); k += workers) {
          const int i = missing[k];
          try {
            made[k] =
                std::make_unique<bench_phone>(i, port_, certs_.issue_rsa_for_key_of(phone_name_of(i), key_holder_));
            faults[k] = made[k]->open();
          } catch (const std::exception &e) {
            faults[k] = e.what();
          }
        }
      });
    for (auto &t : openers) t.join();
    for (size_t k = 0; k < missing.size(); ++k) {
      if (!faults[k].empty()) {
        if (why) *why = phone_name_of(missing[k]) + ": " + faults[k];
        return {};
      }
      pool_[missing[k]] = std::move(made[k]);
    }
    std::vector<bench_phone *> out;
    for (int i : indexes) out.push_back(pool_.at(i).get());
    return out;
  }

 private:
  phone_support::cert_factory certs_;
  // The key every phone's certificate is made for: a certificate of its own for each phone (the
  // caps on sessions count by certificate) without an RSA key made for each.
  phone_support::key_and_cert key_holder_ = certs_.issue_rsa("bench-phone");
  e2e::corvane_process program_;
  std::map<int, std::unique_ptr<bench_phone>> pool_;
  int port_ = 0;
  int configured_ = 0;
  bool up_ = false;
};

inline double percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1)))];
}

// What a closed-loop run gave: answers that passed their check, their latencies (sorted, in µs),
// and the wall and program CPU time of the run.
struct loop_result {
  long verified = 0;
  std::vector<double> latencies_us;
  double seconds = 0;
  double cpu_seconds = 0;
};

// Each phone on a thread of its own sends request after request, the next when the last was
// answered, for `duration`: `step(phone, n)` sends the phone's n-th request and checks its
// answer (empty when it passed). Failures go to `failures`.
inline loop_result run_closed_loop(program_host &host, const std::vector<bench_phone *> &phones,
                                   clock_type::duration duration,
                                   const std::function<std::string(bench_phone &, long)> &step,
                                   failure_tally &failures) {
  loop_result r;
  std::mutex lock;
  const double cpu_before = host.cpu_seconds();
  const auto start = clock_type::now();
  const auto deadline = start + duration;
  std::vector<std::thread> threads;
  for (bench_phone *p : phones)
    threads.emplace_back([&, p] {
      std::vector<double> mine;
      for (long n = 0; clock_type::now() < deadline; ++n) {
        const auto t0 = clock_type::now();
        const std::string fault = step(*p, n);
        if (!fault.empty()) {
          failures.add(fault);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
      }
      std::lock_guard<std::mutex> g(lock);
      r.latencies_us.insert(r.latencies_us.end(), mine.begin(), mine.end());
    });
  for (auto &t : threads) t.join();
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  r.cpu_seconds = host.cpu_seconds() - cpu_before;
  r.verified = static_cast<long>(r.latencies_us.size());
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  return r;
}

// Prints what the console reporter prints, and keeps each run's counters by the run's name.
class counter_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) counters_[r.benchmark_name()] = r.counters;
    ConsoleReporter::ReportRuns(runs);
  }
  // The counter `key` of the first run whose name starts with `run`; none when there is no such run.
  std::optional<double> counter(const std::string &run, const std::string &key) const {
    for (const auto &[name, counters] : counters_) {
      if (name.rfind(run, 0) != 0) continue;
      auto it = counters.find(key);
      if (it != counters.end()) return it->second.value;
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, benchmark::UserCounters> counters_;
};

}  // namespace bench_program
