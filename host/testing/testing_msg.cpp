// The message layer's side of the test API, and the recorders the host calls as messages pass.
#include <strings.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "corvane/message.h"
#include "corvane_testing_msg.h"
#include "db_internal.h"
#include "dialplan_internal.h"
#include "dialplan_vars.h"
#include "msg_internal.h"
#include "sip_internal.h"

namespace {

// Records kept per kind; older ones are dropped beyond this so a long-running host stays small.
constexpr size_t RECORDS_KEPT = 10000;

struct recorder {
  std::mutex lock;  // guards everything below
  std::deque<cvtest::msg_record> queued, sent;
  size_t queued_total = 0, sent_total = 0;  // since the last clear
};

recorder &rec() {
  static recorder *r = new recorder;  // never destroyed
  return *r;
}

void keep(std::deque<cvtest::msg_record> &list, cvtest::msg_record r) {
  list.push_back(std::move(r));
  if (list.size() > RECORDS_KEPT) list.pop_front();
}

// Polls `done` until it holds or the deadline passes.
template <typename F>
bool poll_until(F done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

namespace corvane {

void msg_record_queued(const cvn_msg *msg) {
  cvtest::msg_record r = msg_snapshot(msg);
  recorder &g = rec();
  std::lock_guard<std::mutex> l(g.lock);
  keep(g.queued, std::move(r));
  ++g.queued_total;
}

void msg_record_sent(const std::string &tech, const cvn_msg *msg, const char *to, const char *from) {
  cvtest::msg_record r = msg_snapshot(msg);
  r.tech = tech;
  r.to = to ? to : "";
  r.from = from ? from : "";
  recorder &g = rec();
  std::lock_guard<std::mutex> l(g.lock);
  keep(g.sent, std::move(r));
  ++g.sent_total;
}

}  // namespace corvane

namespace cvtest {

std::string msg_record::var(const std::string &name) const {
  for (const msg_var &v : vars)
    if (strcasecmp(v.name.c_str(), name.c_str()) == 0) return v.value;
  return std::string();
}

bool msg_record::has_var(const std::string &name) const {
  for (const msg_var &v : vars)
    if (strcasecmp(v.name.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::vector<msg_record> queued_msgs(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> l(g.lock);
  return std::vector<msg_record>(g.queued.begin(), g.queued.end());
}

std::vector<msg_record> sent_msgs(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> l(g.lock);
  return std::vector<msg_record>(g.sent.begin(), g.sent.end());
}

void msg_records_clear(void) {
  recorder &g = rec();
  std::lock_guard<std::mutex> l(g.lock);
  g.queued.clear();
  g.sent.clear();
  g.queued_total = g.sent_total = 0;
}

bool wait_queued(size_t n, int timeout_ms) {
  return poll_until(
      [n] {
        recorder &g = rec();
        std::lock_guard<std::mutex> l(g.lock);
        return g.queued_total >= n;
      },
      timeout_ms);
}

bool wait_sent(size_t n, int timeout_ms) {
  return poll_until(
      [n] {
        recorder &g = rec();
        std::lock_guard<std::mutex> l(g.lock);
        return g.sent_total >= n;
      },
      timeout_ms);
}

bool wait_msg_idle(int timeout_ms) { return poll_until([] { return corvane::msg_queue_idle(); }, timeout_ms); }

msg_record snapshot(const struct cvn_msg *msg) { return corvane::msg_snapshot(msg); }

long live_msgs(void) { return corvane::msg_live_count(); }

int inject_incoming_msg(const incoming_msg &m) {
  corvane::sip_incoming in;
  in.ruri_user = m.ruri_user;
  in.context = m.context;
  in.source = m.source;
  in.headers = m.headers;
  in.body = m.body;
  return corvane::sip_deliver_incoming(in);
}

std::map<std::string, std::string> db_entries(const std::string &family) { return corvane::db_dump(family); }
std::string db_path(void) { return corvane::db_current_path(); }
int db_open(const std::string &path) { return corvane::db_open(path); }
void db_close(void) { corvane::db_close(); }

bool context_exists(const std::string &context) { return !corvane::dialplan_copy(context).empty(); }

std::string context_registrar(const std::string &context) {
  auto copy = corvane::dialplan_copy(context);
  return copy.empty() ? std::string() : copy.front().registrar;
}

std::vector<dialplan_priority> dialplan_priorities(const std::string &context) {
  auto copy = corvane::dialplan_copy(context);
  return copy.empty() || context.empty() ? std::vector<dialplan_priority>() : copy.front().priorities;
}

bool find_priority(const std::string &context, const std::string &exten, int priority, dialplan_priority *out) {
  return corvane::dialplan_find(context, exten, priority, out);
}

bool has_priority(const std::string &context, const std::string &exten, int priority, const std::string &app,
                  const std::string &data) {
  dialplan_priority p;
  return corvane::dialplan_find(context, exten, priority, &p) && p.app == app && p.data == data;
}

std::vector<std::string> applications(void) { return corvane::application_names(); }
std::string global_var(const std::string &name) { return corvane::global_var_get(name); }

int sip_port(void) { return corvane::sip_transport_port(); }
int sip_start(void) { return corvane::sip_transport_start_from_config(); }
void sip_stop(void) { corvane::sip_transport_stop(); }
std::vector<std::string> sip_sent_raw(void) { return corvane::sip_transport_sent_raw(); }
void sip_sent_raw_clear(void) { corvane::sip_transport_sent_raw_clear(); }

}  // namespace cvtest
