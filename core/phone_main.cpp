// The request service thread.
#include "phone_main.h"

#include <atomic>

#include "corvane/lock.h"

namespace {
std::atomic<bool> stop_requested{false};
cvn_mutex_t idle_lock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, "idle_lock"};
pthread_cond_t idle_cond = PTHREAD_COND_INITIALIZER;
}  // namespace

void *phone_main(void *) {
  pthread_mutex_lock(&idle_lock.mutex);
  while (!stop_requested.load()) pthread_cond_wait(&idle_cond, &idle_lock.mutex);
  pthread_mutex_unlock(&idle_lock.mutex);
  return nullptr;
}

void phone_main_request_stop(void) {
  pthread_mutex_lock(&idle_lock.mutex);
  stop_requested.store(true);
  pthread_cond_broadcast(&idle_cond);
  pthread_mutex_unlock(&idle_lock.mutex);
}

void phone_main_reset_stop(void) { stop_requested.store(false); }
