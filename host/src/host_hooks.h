// Host-private: the points where a test harness may watch or steer the host. Each hook is a plain
// function pointer that is null unless something installs it; the corvane program installs none,
// so it keeps no copies of what passes and asks nobody before it allocates, reads the clock or
// draws a random number. Installing and calling are lock-free; a hook is called on whatever
// thread the event happens on and must be thread-safe.
#pragma once

#include <cstdint>
#include <string>

struct cvn_msg;

namespace corvane {

// ---- log observer ----
struct log_record {
  int level;  // CVN_LOG_DEBUG ... CVN_LOG_ERROR, CVN_LOG_VERBOSE for verbose messages
  std::string file;
  int line;
  std::string func;
  std::string text;  // the formatted text, trailing newline included
};
// Called with every log line and verbose message, whether or not it is written out.
using log_observer_fn = void (*)(const log_record &record);
void hook_log_observer(log_observer_fn fn);
log_observer_fn hooked_log_observer(void);

// ---- message observer ----
enum class msg_event {
  queued,  // handed to cvn_msg_queue; `tech`, `to` and `from` are null
  sent,    // handed to a technology (also when it refused it or none was found)
};
using msg_observer_fn = void (*)(msg_event event, const cvn_msg *msg, const char *tech, const char *to,
                                 const char *from);
void hook_msg_observer(msg_observer_fn fn);
msg_observer_fn hooked_msg_observer(void);

// ---- SIP wire observer ----
// Called with every SIP text (request or response) the transport sends, before it is sent.
using sip_sent_observer_fn = void (*)(const std::string &text);
void hook_sip_sent_observer(sip_sent_observer_fn fn);
sip_sent_observer_fn hooked_sip_sent_observer(void);

// ---- hook action observer ----
// Called with the text of every action a custom hook runs (cvn_hook_send_action), as it was given.
using hook_action_observer_fn = void (*)(const std::string &text);
void hook_hook_action_observer(hook_action_observer_fn fn);
hook_action_observer_fn hooked_hook_action_observer(void);

// ---- clock source ----
// Microseconds since the epoch; the host clock (cvn_tvnow, cvn_time_now) follows the system's
// when none is installed.
using clock_source_fn = int64_t (*)(void);
void hook_clock_source(clock_source_fn fn);
clock_source_fn hooked_clock_source(void);

// ---- random source ----
// Behind cvn_random (its results are masked to non-negative); the kernel's when none is installed.
using random_source_fn = long (*)(void);
void hook_random_source(random_source_fn fn);
random_source_fn hooked_random_source(void);

// ---- allocation hook ----
// Asked before every checked allocation (__cvo_alloc, __cvn_str_create, __cvn_string_field_init
// with a size, __cvo_container_alloc); true makes that allocation fail.
using alloc_hook_fn = bool (*)(void);
void hook_alloc(alloc_hook_fn fn);
alloc_hook_fn hooked_alloc(void);

// ---- link hook ----
// Asked before every container link (__cvo_link); true makes that link fail.
using link_hook_fn = bool (*)(void);
void hook_link(link_hook_fn fn);
link_hook_fn hooked_link(void);

// ---- thread hook ----
// Asked before a call's thread is started; true makes that start fail as it does when the system
// has no thread to give.
using thread_hook_fn = bool (*)(void);
void hook_thread(thread_hook_fn fn);
thread_hook_fn hooked_thread(void);

}  // namespace corvane
