// What the largest voicemail requests keep the service thread busy for: a forward of 1,000
// messages (one-second recordings) into another line's empty INBOX, then markRead, move and
// remove of those 1,000 copies, each an encrypted CorvaneRequest taken off the receive queue,
// decrypted, authenticated, parsed, handed to the host's store and answered; against the host's
// own forward of the same 1,000 messages called directly. Prints each request's time in
// milliseconds (`<step>_ms`) and their ratios.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_module.h"
#include "bench_pairs.h"
#include "cert_factory.h"
#include "corvane/voicemail.h"
#include "corvane_testing.h"
#include "corvane_testing_vm.h"
#include "phone_cipher.h"
#include "phone_methods.h"
#include "phone_protocol.h"
#include "phone_users.h"

namespace {

constexpr int kMessages = 1000;
constexpr const char *kAuth = "X-Moravi-AppServer-Digest-Auth=alice:1234\r\n";

// "FOLDER-0", "FOLDER-1" ... as a JSON array of every message.
std::string id_array(const std::string &folder) {
  std::string ids = "[";
  for (int i = 0; i < kMessages; ++i)
    ids += std::string(i ? ", " : "") + "\"" + folder + "-" + std::to_string(i) + "\"";
  return ids + "]";
}

std::string api_request(const char *method, const std::string &params) {
  return std::string(kAuth) + "{\"request\": {\"method\": \"" + method + "\", \"parameters\": " + params + "}}";
}

struct bench_host {
  cvtest::host_fixture host;
  phone_support::cert_factory certs;
  phone_support::key_and_cert phone = certs.issue_rsa("bench-phone");
  bench_host() {
    bench_module::start_phone_api(host, certs,
                                  "[general]\nmessage_context=tova_message_context\n"
                                  "[alice]\ntype=phone\nline=6001\nline=6002\npin=1234\n"
                                  "[6001]\ntype=line\nmailbox=6001@default\n[6002]\ntype=line\nmailbox=6002@default\n",
                                  "[general]\n[default]\n6001 => 1\n6002 => 2\n");
    for (int i = 0; i < kMessages; ++i)
      cvtest::cli("voicemail deposit 6001 INBOX 1 \"Caller " + std::to_string(i) + "\" <" +
                  std::to_string(5550000 + i) + ">");
  }
};

bench_host &env() {
  static bench_host h;
  return h;
}

// Empties every folder of 6002 through the host, outside the timing.
void clear_target() {
  cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create("6002", "default", nullptr, 0, 0, 1);
  for (int f = 0; s && f < CVN_VM_FOLDER_COUNT; ++f) {
    std::vector<int> numbers;
    for (const cvn_vm_msg_snapshot *m = s->folders[f]; m; m = m->next)
      numbers.push_back(static_cast<int>(m->msg_number));
    if (!numbers.empty())
      cvn_vm_msg_remove("6002", "default", numbers.size(), cvn_vm_index_to_foldername(f), numbers.data());
  }
  cvn_vm_mailbox_snapshot_destroy(s);
}

// How many messages each folder of 6002 holds, as "INBOX=1000" for each folder that holds any.
std::string target_folders() {
  std::string out;
  cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create("6002", "default", nullptr, 0, 0, 1);
  for (int f = 0; s && f < CVN_VM_FOLDER_COUNT; ++f)
    if (s->folder_msg_num[f])
      out += std::string(out.empty() ? "" : " ") + cvn_vm_index_to_foldername(f) + "=" +
             std::to_string(s->folder_msg_num[f]);
  cvn_vm_mailbox_snapshot_destroy(s);
  return out;
}

// One request of the cycle, what 6002 holds after it, and its name in the counters.
struct cycle_step {
  const char *name, *method, *params_head, *id_folder, *after;
};
// Each request works on what the one before it left: 1,000 copies arrive in INBOX, are marked
// read (one host call each), moved to Work in one call, and removed in one call.
const cycle_step kCycle[] = {
    {"forward", "forward", R"({"account_from": "6001", "account_to": "6002", "folder": "INBOX", )", "INBOX",
     "INBOX=1000"},
    {"mark_read", "markRead", R"({"account_id": "6002", )", "INBOX", "Old=1000"},
    {"move", "move", R"({"account_id": "6002", "folder_from": "Old", "folder_to": "Work", )", "Old", "Work=1000"},
    {"remove", "remove", R"({"account_id": "6002", "folder": "Work", )", "Work", ""},
};

void BM_Requests1000(benchmark::State &state) {
  auto [session, password] = bench_module::open_session(env().phone);
  std::vector<std::pair<std::string, std::string>> bodies;  // salt, body
  for (const cycle_step &c : kCycle) {
    const std::string plain =
        api_request((std::string("kestrelux.users.voicemail.") + c.method).c_str(),
                    std::string(c.params_head) + "\"message_ids\": " + id_array(c.id_folder) + "}");
    auto salt = phone_support::random_salt();
    bodies.emplace_back(phone_support::salt_text(salt), phone_support::base64_encode(phone_support::aes_encrypt(
                                                            phone_support::derive_key_iv(password, salt), plain)));
  }
  auto send = [&](size_t i) {
    bench_module::dispatch_encrypted(PHONE_REQ_CORVANE, "v", session, bodies[i].first, bodies[i].second);
  };

  // Each request does what it is timed for.
  clear_target();
  for (size_t i = 0; i < bodies.size(); ++i) {
    send(i);
    if (target_folders() != kCycle[i].after) {
      state.SkipWithError((std::string(kCycle[i].name) + " of 1,000 messages left " + target_folders()).c_str());
      return;
    }
  }

  std::vector<int> numbers(kMessages);
  std::vector<bench_pairs::timed_step> steps;
  for (size_t i = 0; i < bodies.size(); ++i)
    steps.emplace_back(
        kCycle[i].name, [&send, i] { send(i); }, i == 0 ? clear_target : std::function<void()>());
  steps.emplace_back(
      "host_forward",
      [&] {
        for (int i = 0; i < kMessages; ++i) numbers[i] = i;
        cvn_vm_msg_forward("6001", "default", "INBOX", "6002", "default", "INBOX", numbers.size(), numbers.data(), 0);
      },
      clear_target);
  bench_pairs::run_paired(state, std::move(steps), 1);
  for (const auto &[name, value] : std::map<std::string, double>(state.counters.begin(), state.counters.end()))
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_per_s") == 0 && value > 0)
      state.counters[name.substr(0, name.size() - 6) + "_ms"] = 1000.0 / value;
}
BENCHMARK(BM_Requests1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
