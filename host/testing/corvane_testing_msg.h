// Test API of the host's message layer, dialplan, database and SIP transport: inject incoming
// messages, observe what was queued and sent, read the database and look into the dialplan.
// Every function is thread-safe.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct cvn_msg;

namespace cvtest {

// A message as the host saw it at one moment. Variables keep the order they were first set.
struct msg_var {
  std::string name;
  std::string value;
  bool outbound;
};

struct msg_record {
  std::string tech;  // sent: the technology that took it ("sip", "moravi_phone" ...); queued: ""
  std::string to;
  std::string from;
  std::string context;
  std::string exten;
  std::string body;
  bool has_body = false;
  std::vector<msg_var> vars;

  // The value of a variable (names compare without regard to case), or "" when absent.
  std::string var(const std::string &name) const;
  bool has_var(const std::string &name) const;
};

// ---- message records ----
// Every cvn_msg_queue call (as it was queued) and every send through a technology (as it was
// handed to the technology, also when the technology refused it or none was found) is recorded.
std::vector<msg_record> queued_msgs(void);
std::vector<msg_record> sent_msgs(void);
void msg_records_clear(void);
// Stops (true) or resumes (false) the recording of messages, for a benchmark that times the host
// without the copies the recorder makes.
void msg_records_pause(bool paused);
// Wait (poll with a deadline) until at least `n` queued / sent records exist; true when reached.
bool wait_queued(size_t n, int timeout_ms);
bool wait_sent(size_t n, int timeout_ms);
// Waits until every queued message has been routed through the dialplan; true when reached.
bool wait_msg_idle(int timeout_ms);
// A copy of a live message.
msg_record snapshot(const struct cvn_msg *msg);
// Message objects alive.
long live_msgs(void);

// ---- injection ----
// An incoming message as the SIP transport would make it: headers become variables under their
// names, SIP_RECVADDR is `source` ("host:port"), and it is routed to extension `ruri_user` in
// `context` ("" uses the SIP transport's configured context, "default" without one).
struct incoming_msg {
  std::string ruri_user = "proxy";
  std::string context;
  std::string source = "127.0.0.1:5062";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
int inject_incoming_msg(const incoming_msg &m);

// ---- database ----
// Every "/family/key" -> value entry, or those under one family.
std::map<std::string, std::string> db_entries(const std::string &family = "");
// The database file in use, "" when closed.
std::string db_path(void);
// Rows the database's writes have inserted, replaced or deleted since it was opened (-1 when
// closed): a write that changes nothing on disk still counts, so an unchanged count means no
// write was made.
long db_rows_written(void);
// Opens a database file outside the host services (closing one that is open); 0 or -1.
int db_open(const std::string &path);
void db_close(void);

// ---- dialplan ----
struct dialplan_priority {
  std::string context;
  std::string exten;
  int priority;  // -1 for a hint
  std::string label;
  std::string app;
  std::string data;
  std::string registrar;
};
bool context_exists(const std::string &context);
std::string context_registrar(const std::string &context);
// Every priority of a context (in extension order, then priority order); empty when none.
std::vector<dialplan_priority> dialplan_priorities(const std::string &context);
// Whether context has exten at priority with that application and data ("" data matches "" only).
bool has_priority(const std::string &context, const std::string &exten, int priority, const std::string &app,
                  const std::string &data);
// The priority, if present.
bool find_priority(const std::string &context, const std::string &exten, int priority, dialplan_priority *out);
// Registered application names.
std::vector<std::string> applications(void);
// Global dialplan variables (cvn_setvar_helper with no channel and a plain name).
std::string global_var(const std::string &name);

// ---- SIP transport ----
// The bound UDP port of the SIP transport, 0 when it is not running.
int sip_port(void);
// Starts / stops the SIP transport outside the host services (reads sip.conf of the config
// directory); 0 or -1.
int sip_start(void);
void sip_stop(void);
// Raw SIP texts the transport sent (requests and responses), in order.
std::vector<std::string> sip_sent_raw(void);
void sip_sent_raw_clear(void);

}  // namespace cvtest
