// The test API over the message layer, the dialplan, the database and the SIP transport.
#include <sqlite3.h>
#include <strings.h>

#include "corvane/message.h"
#include "corvane_testing_msg.h"
#include "db_internal.h"
#include "dialplan_internal.h"
#include "dialplan_vars.h"
#include "msg_internal.h"
#include "sip_internal.h"

namespace cvtest {
namespace {

dialplan_priority to_priority(const corvane::priority_copy &p) {
  // Filled by position, so the order must follow the fields of dialplan_priority. Most of them are
  // strings, and two swapped ones would still compile.
  return dialplan_priority{p.context, p.exten, p.priority, p.label, p.app, p.data, p.registrar};
}

}  // namespace

// The first match in stored order wins, and asking for "sip_recvaddr" finds SIP_RECVADDR. An
// absent variable and one set to an empty text both give ""; has_var tells them apart.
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

long live_msgs(void) { return corvane::msg_live_count(); }

// Copies the test's message field by field into the transport's own type and returns the result of
// the delivery unchanged.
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
long db_rows_written(void) {
  return corvane::db_with_handle([](sqlite3 *h) { return sqlite3_total_changes(h); });
}
int db_open(const std::string &path) { return corvane::db_open(path); }
void db_close(void) { corvane::db_close(); }

// Existence is judged by the copy having at least one context in it, so a context without
// priorities still counts, whereas dialplan_priorities returns an empty list for it.
bool context_exists(const std::string &context) { return !corvane::dialplan_copy(context).empty(); }

std::string context_registrar(const std::string &context) {
  auto copy = corvane::dialplan_copy(context);
  // front() on an empty vector is undefined behaviour, so an unknown context is answered with ""
  // before the copy is touched.
  return copy.empty() ? std::string() : copy.front().registrar;
}

std::vector<dialplan_priority> dialplan_priorities(const std::string &context) {
  std::vector<dialplan_priority> out;
  auto copy = corvane::dialplan_copy(context);
  // An empty name gives an empty list whatever the copy holds; otherwise the priorities of
  // whichever context came first would be returned for it.
  if (copy.empty() || context.empty()) return out;
  for (const corvane::priority_copy &p : copy.front().priorities) out.push_back(to_priority(p));
  return out;
}

// `out` is written only on a match, so a caller's earlier value survives a miss, and it may be
// null when only the presence matters.
bool find_priority(const std::string &context, const std::string &exten, int priority, dialplan_priority *out) {
  corvane::priority_copy p;
  if (!corvane::dialplan_find(context, exten, priority, &p)) return false;
  if (out) *out = to_priority(p);
  return true;
}

bool has_priority(const std::string &context, const std::string &exten, int priority, const std::string &app,
                  const std::string &data) {
  corvane::priority_copy p;
  // p is compared only after the lookup succeeded. Application and data must match exactly,
  // including case: "noop" doesn't match a stored "NoOp".
  return corvane::dialplan_find(context, exten, priority, &p) && p.app == app && p.data == data;
}

std::vector<std::string> applications(void) { return corvane::application_names(); }
std::string global_var(const std::string &name) { return corvane::global_var_get(name); }

int sip_port(void) { return corvane::sip_transport_port(); }
int sip_start(void) { return corvane::sip_transport_start_from_config(); }
void sip_stop(void) { corvane::sip_transport_stop(); }

}  // namespace cvtest
