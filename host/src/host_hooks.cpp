// The hook slots: one atomic function pointer each, null in the corvane program.
#include "host_hooks.h"

#include <atomic>

namespace corvane {
namespace {

std::atomic<log_observer_fn> log_observer{nullptr};
std::atomic<msg_observer_fn> msg_observer{nullptr};
std::atomic<sip_sent_observer_fn> sip_sent_observer{nullptr};
std::atomic<hook_action_observer_fn> hook_action_observer{nullptr};
std::atomic<clock_source_fn> clock_source{nullptr};
std::atomic<random_source_fn> random_source{nullptr};
std::atomic<alloc_hook_fn> alloc_hook{nullptr};
std::atomic<link_hook_fn> link_hook{nullptr};
std::atomic<thread_hook_fn> thread_hook{nullptr};

}  // namespace

// Clearing or replacing a slot does not wait for calls in progress: a thread that loaded the old
// pointer may still call it, so the function must stay callable afterwards.
void hook_log_observer(log_observer_fn fn) { log_observer.store(fn); }
log_observer_fn hooked_log_observer(void) { return log_observer.load(); }

void hook_msg_observer(msg_observer_fn fn) { msg_observer.store(fn); }
msg_observer_fn hooked_msg_observer(void) { return msg_observer.load(); }

void hook_sip_sent_observer(sip_sent_observer_fn fn) { sip_sent_observer.store(fn); }
sip_sent_observer_fn hooked_sip_sent_observer(void) { return sip_sent_observer.load(); }
void hook_hook_action_observer(hook_action_observer_fn fn) { hook_action_observer.store(fn); }
hook_action_observer_fn hooked_hook_action_observer(void) { return hook_action_observer.load(); }

void hook_clock_source(clock_source_fn fn) { clock_source.store(fn); }
clock_source_fn hooked_clock_source(void) { return clock_source.load(); }

void hook_random_source(random_source_fn fn) { random_source.store(fn); }
random_source_fn hooked_random_source(void) { return random_source.load(); }

void hook_alloc(alloc_hook_fn fn) { alloc_hook.store(fn); }
alloc_hook_fn hooked_alloc(void) { return alloc_hook.load(); }

void hook_link(link_hook_fn fn) { link_hook.store(fn); }
link_hook_fn hooked_link(void) { return link_hook.load(); }

void hook_thread(thread_hook_fn fn) { thread_hook.store(fn); }
thread_hook_fn hooked_thread(void) { return thread_hook.load(); }

}  // namespace corvane
