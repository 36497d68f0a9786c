// Host-private: what the message layer, the dialplan executor, the SIP transport and the CLI share
// about messages.
#pragma once

#include <strings.h>

#include <cstddef>
#include <string>
#include <vector>

#include "corvane/message.h"

namespace corvane {

// Orders texts without regard to ASCII case.
struct ci_less {
  bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
inline bool ci_equal(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A message's fields and variables at one moment. Variables keep the order they were first set.
struct msg_copy_var {
  std::string name;
  std::string value;
  bool outbound;
};
struct msg_copy {
  std::string to;
  std::string from;
  std::string context;
  std::string exten;
  std::string body;
  bool has_body = false;
  std::vector<msg_copy_var> vars;
};

// Marks every variable of the message outbound ("MESSAGE(custom_data)=mark_all_outbound").
void msg_mark_all_outbound(cvn_msg *msg);
// A copy of the message's fields and variables.
msg_copy msg_snapshot(const cvn_msg *msg);

// Hands the message to the technology named by the scheme of `to` without touching the caller's
// reference; shows the send to the message observer. 0 when the technology accepted it, -1 otherwise.
int msg_send_via_tech(const cvn_msg *msg, const char *to, const char *from);

// Routes one message through the dialplan on the calling thread (the queue's worker).
void dialplan_run_msg(cvn_msg *msg);

// Messages the queue may hold when one from the network comes: beyond it that one is refused.
// The worker routes one in some tens of microseconds, so what is taken waits a tenth of a second
// at most. What the host and modules queue themselves (answers and notices) is always taken: it
// answers or tells of what was taken before.
inline constexpr size_t MSG_QUEUE_NETWORK_MAX = 4096;
// Queues a message that came from the network, as cvn_msg_queue does, unless the queue holds
// MSG_QUEUE_NETWORK_MAX messages: then it is released and refused (counted, and logged at most
// once per 5 seconds with the count). 0, or -1.
int msg_queue_from_network(cvn_msg *msg);
// Messages queued and not yet taken by the worker.
size_t msg_queue_length(void);

// Starts the queue's worker if needed; stops it, releasing messages not yet routed.
void msg_queue_stop(void);
// Whether nothing is queued or being routed.
bool msg_queue_idle(void);

// Number of message objects alive.
long msg_live_count(void);

}  // namespace corvane

namespace corvane {

// The message whose dialplan run is executing on this thread, or NULL; the MESSAGE and
// MESSAGE_DATA functions act on it.
cvn_msg *msg_current(void);
// Sets it for the scope of one run.
class msg_current_scope {
 public:
  explicit msg_current_scope(cvn_msg *msg);
  ~msg_current_scope();
  msg_current_scope(const msg_current_scope &) = delete;
  msg_current_scope &operator=(const msg_current_scope &) = delete;

 private:
  cvn_msg *prev_;
};

}  // namespace corvane
