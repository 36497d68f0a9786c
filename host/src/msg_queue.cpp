// The message queue: messages handed to cvn_msg_queue are routed through the dialplan on one host
// thread, in the order they were queued, never inside the caller's call. The worker sleeps as soon
// as the queue is empty; only a sleeping worker is woken. A message from the network is refused
// while the queue holds its bound, so that under overload what is taken waits a bounded time.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "corvane/logger.h"
#include "corvane/utils.h"
#include "host_hooks.h"
#include "host_services.h"
#include "msg_internal.h"

namespace {

struct msg_queue {
  std::mutex lock;
  std::condition_variable wake;   // the worker waits here for messages
  std::condition_variable idle;   // signalled when the queue drains
  std::deque<cvn_msg *> pending;  // guarded by lock; one reference each
  bool routing = false;           // guarded by lock: the worker is routing a message
  bool waiting = false;           // guarded by lock: the worker sleeps on `wake`
  bool stopping = false;          // guarded by lock
  unsigned long refused = 0;      // guarded by lock: messages from the network refused in all
  time_t refusal_warned = 0;      // guarded by lock: when the last refusal was logged (0: never)
  std::thread worker;             // started on first use; joined by msg_queue_stop
};

msg_queue &queue() {
  static msg_queue *q = new msg_queue;  // never destroyed: the worker may outlive static teardown
  return *q;
}

void worker_main() {
  pthread_setname_np(pthread_self(), "msg-queue");
  msg_queue &q = queue();
  std::unique_lock<std::mutex> g(q.lock);
  for (;;) {
    while (!q.stopping && q.pending.empty()) {
      q.waiting = true;
      q.wake.wait(g);
      q.waiting = false;
    }
    if (q.stopping) return;
    cvn_msg *msg = q.pending.front();
    q.pending.pop_front();
    q.routing = true;
    g.unlock();
    corvane::dialplan_run_msg(msg);
    cvn_msg_destroy(msg);
    g.lock();
    q.routing = false;
    if (q.pending.empty()) q.idle.notify_all();
  }
}

int msg_queue_service_start(const corvane::host_paths &) { return 0; }

constexpr const char REFUSED_TEXT[] =
    "The message queue holds %zu messages; a message from the network was refused (%lu refused in all).\n";
constexpr time_t REFUSAL_WARN_INTERVAL = 5;

// Queues the message, or refuses it (releasing it) when the queue is stopping, or when `bounded`
// and the queue holds MSG_QUEUE_NETWORK_MAX messages.
int queue_msg(cvn_msg *msg, bool bounded) {
  if (!msg) return -1;
  if (corvane::msg_observer_fn observer = corvane::hooked_msg_observer())
    observer(corvane::msg_event::queued, msg, nullptr, nullptr, nullptr);
  msg_queue &q = queue();
  bool wake;
  {
    std::unique_lock<std::mutex> g(q.lock);
    if (q.stopping) {
      g.unlock();
      cvn_msg_destroy(msg);
      return -1;
    }
    if (bounded && q.pending.size() >= corvane::MSG_QUEUE_NETWORK_MAX) {
      const size_t held = q.pending.size();
      const unsigned long refused = ++q.refused;
      const time_t now = cvn_time_now();
      const bool warn = q.refusal_warned == 0 || now - q.refusal_warned >= REFUSAL_WARN_INTERVAL;
      if (warn) q.refusal_warned = now;
      g.unlock();
      if (warn) cvn_log(LOG_WARNING, REFUSED_TEXT, held, refused);
      cvn_msg_destroy(msg);
      return -1;
    }
    if (!q.worker.joinable()) q.worker = std::thread(worker_main);
    q.pending.push_back(msg);
    // A busy worker finds the message when it looks again; only a sleeping one needs waking, and
    // it is woken after the lock is let go so that it does not wake into a held lock.
    wake = q.waiting;
  }
  if (wake) q.wake.notify_one();
  return 0;
}

}  // namespace

extern "C" int cvn_msg_queue(struct cvn_msg *msg) { return queue_msg(msg, false); }

namespace corvane {

int msg_queue_from_network(cvn_msg *msg) { return queue_msg(msg, true); }

size_t msg_queue_length(void) {
  msg_queue &q = queue();
  std::lock_guard<std::mutex> g(q.lock);
  return q.pending.size();
}

bool msg_queue_idle(void) {
  msg_queue &q = queue();
  std::lock_guard<std::mutex> g(q.lock);
  return q.pending.empty() && !q.routing;
}

void msg_queue_stop(void) {
  msg_queue &q = queue();
  std::thread worker;
  std::deque<cvn_msg *> left;
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.stopping = true;
    q.wake.notify_all();
    worker.swap(q.worker);
  }
  if (worker.joinable()) worker.join();
  {
    std::lock_guard<std::mutex> g(q.lock);
    left.swap(q.pending);
    q.stopping = false;
    q.idle.notify_all();
  }
  if (!left.empty()) cvn_log(LOG_NOTICE, "Dropped %zu queued messages at shutdown.\n", left.size());
  for (cvn_msg *msg : left) cvn_msg_destroy(msg);
}

}  // namespace corvane

CORVANE_HOST_SERVICE(msg_queue_service, "message_queue", 20, msg_queue_service_start, corvane::msg_queue_stop, nullptr);
