// Threads started on a module's behalf: named after their start function, counted while they run.
#include <errno.h>
#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "corvane/lock.h"

namespace {

// Every host-started thread gets at least this much stack, whatever it asks for, so that
// instrumented builds (whose frames are larger) have room.
constexpr size_t min_thread_stack = 1024 * 1024;

std::atomic<int> running{0};

struct start_record {
  void *(*fn)(void *);
  void *data;
  char name[16];  // the kernel keeps at most 15 characters
};

// A thread-specific value whose destructor counts the thread down however it ends (return,
// pthread_exit or cancellation), without a cleanup frame on the thread's own stack.
pthread_key_t finished_key;
pthread_once_t finished_once = PTHREAD_ONCE_INIT;

void thread_finished(void *) { running.fetch_sub(1); }
void make_finished_key(void) { pthread_key_create(&finished_key, thread_finished); }

void *thread_start(void *p) {
  start_record rec = *static_cast<start_record *>(p);
  delete static_cast<start_record *>(p);
  static char mark;
  pthread_setspecific(finished_key, &mark);
  if (rec.name[0]) pthread_setname_np(pthread_self(), rec.name);
  return rec.fn(rec.data);
}

}  // namespace

extern "C" {

int __cvn_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr, void *(*start_routine)(void *), void *data,
                               size_t stacksize, const char *, const char *, int, const char *start_fn) {
  if (!thread || !start_routine) return EINVAL;
  pthread_once(&finished_once, make_finished_key);
  auto *rec = new (std::nothrow) start_record{start_routine, data, {}};
  if (!rec) return ENOMEM;
  if (start_fn) {
    // The name as written at the call site, without an address-of sign.
    while (*start_fn == '&' || *start_fn == ' ') ++start_fn;
    std::strncpy(rec->name, start_fn, sizeof(rec->name) - 1);
  }
  pthread_attr_t own;
  pthread_attr_t *use = attr;
  if (!use) {
    pthread_attr_init(&own);
    use = &own;
  }
  size_t stack = std::max({stacksize, static_cast<size_t>(PTHREAD_STACK_MIN), min_thread_stack});
  pthread_attr_setstacksize(use, stack);
  running.fetch_add(1);
  int res = pthread_create(thread, use, thread_start, rec);
  if (res != 0) {
    running.fetch_sub(1);
    delete rec;
  }
  if (use == &own) pthread_attr_destroy(&own);
  return res;
}

int cvn_thread_count(void) { return running.load(); }

}  // extern "C"
