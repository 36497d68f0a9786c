// Named mutexes (always recursive) and condition variables.
#include <errno.h>
#include <pthread.h>

#include "corvane/lock.h"

extern "C" {

// Forwards named mutexes and condition variables to pthreads and hands back the pthread result: 0
// or an error number, with EINVAL for a null object. The unnamed parameters are ignored. Because
// each mutex is recursive, its owner may lock it again, and must unlock it as many times before
// another thread can get it.
int __cvn_pthread_mutex_init(int, const char *, int, const char *, const char *name, cvn_mutex_t *t) {
  if (!t) return EINVAL;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int res = pthread_mutex_init(&t->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  t->name = name;
  return res;
}

int __cvn_pthread_mutex_destroy(const char *, int, const char *, const char *, cvn_mutex_t *t) {
  return t ? pthread_mutex_destroy(&t->mutex) : EINVAL;
}

int __cvn_pthread_mutex_lock(const char *, int, const char *, const char *, cvn_mutex_t *t) {
  return t ? pthread_mutex_lock(&t->mutex) : EINVAL;
}

// The owner's trylock succeeds and adds a level; EBUSY means that another thread holds the mutex.
int __cvn_pthread_mutex_trylock(const char *, int, const char *, const char *, cvn_mutex_t *t) {
  return t ? pthread_mutex_trylock(&t->mutex) : EINVAL;
}

int __cvn_pthread_mutex_unlock(const char *, int, const char *, const char *, cvn_mutex_t *t) {
  return t ? pthread_mutex_unlock(&t->mutex) : EINVAL;
}

int __cvn_cond_init(const char *, int, const char *, const char *, cvn_cond_t *cond) {
  return cond ? pthread_cond_init(&cond->cond, nullptr) : EINVAL;
}

int __cvn_cond_destroy(const char *, int, const char *, const char *, cvn_cond_t *cond) {
  return cond ? pthread_cond_destroy(&cond->cond) : EINVAL;
}

int __cvn_cond_signal(const char *, int, const char *, const char *, cvn_cond_t *cond) {
  return cond ? pthread_cond_signal(&cond->cond) : EINVAL;
}

int __cvn_cond_broadcast(const char *, int, const char *, const char *, cvn_cond_t *cond) {
  return cond ? pthread_cond_broadcast(&cond->cond) : EINVAL;
}

// Hold the mutex exactly once here: the wait gives up a single level, so a deeper hold would keep
// out the thread meant to signal. Wakeups can be spurious, so callers recheck their condition in a
// loop.
int __cvn_cond_wait(const char *, int, const char *, const char *, const char *, cvn_cond_t *cond, cvn_mutex_t *t) {
  if (!cond || !t) return EINVAL;
  return pthread_cond_wait(&cond->cond, &t->mutex);
}

// `abstime` is a point in time, not a duration, measured on the realtime clock because
// __cvn_cond_init passes no attributes. On ETIMEDOUT the mutex is held again, as after a normal
// wakeup.
int __cvn_cond_timedwait(const char *, int, const char *, const char *, const char *, cvn_cond_t *cond, cvn_mutex_t *t,
                         const struct timespec *abstime) {
  if (!cond || !t || !abstime) return EINVAL;
  return pthread_cond_timedwait(&cond->cond, &t->mutex, abstime);
}

}  // extern "C"
