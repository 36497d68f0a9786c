/* Named recursive mutexes, condition variables and threads. */
#ifndef CORVANE_LOCK_H
#define CORVANE_LOCK_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Always recursive: the thread that holds one may take it again. */
typedef struct cvn_mutex {
  pthread_mutex_t mutex;
  const char *name; /* for diagnostics */
} cvn_mutex_t;

typedef struct cvn_cond {
  pthread_cond_t cond;
} cvn_cond_t;

/* Static initialisation of a recursive mutex. */
#define CVN_MUTEX_DEFINE_STATIC(var) cvn_mutex_t var = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, #var}

int __cvn_pthread_mutex_init(int tracking, const char *filename, int lineno, const char *func, const char *name,
                             cvn_mutex_t *t);
int __cvn_pthread_mutex_destroy(const char *filename, int lineno, const char *func, const char *name, cvn_mutex_t *t);
int __cvn_pthread_mutex_lock(const char *filename, int lineno, const char *func, const char *name, cvn_mutex_t *t);
int __cvn_pthread_mutex_trylock(const char *filename, int lineno, const char *func, const char *name, cvn_mutex_t *t);
int __cvn_pthread_mutex_unlock(const char *filename, int lineno, const char *func, const char *name, cvn_mutex_t *t);

#define cvn_mutex_init(m) __cvn_pthread_mutex_init(1, __FILE__, __LINE__, __func__, #m, (m))
#define cvn_mutex_destroy(m) __cvn_pthread_mutex_destroy(__FILE__, __LINE__, __func__, #m, (m))
#define cvn_mutex_lock(m) __cvn_pthread_mutex_lock(__FILE__, __LINE__, __func__, #m, (m))
#define cvn_mutex_trylock(m) __cvn_pthread_mutex_trylock(__FILE__, __LINE__, __func__, #m, (m))
#define cvn_mutex_unlock(m) __cvn_pthread_mutex_unlock(__FILE__, __LINE__, __func__, #m, (m))

int __cvn_cond_init(const char *filename, int lineno, const char *func, const char *name, cvn_cond_t *cond);
int __cvn_cond_destroy(const char *filename, int lineno, const char *func, const char *name, cvn_cond_t *cond);
int __cvn_cond_signal(const char *filename, int lineno, const char *func, const char *name, cvn_cond_t *cond);
int __cvn_cond_broadcast(const char *filename, int lineno, const char *func, const char *name, cvn_cond_t *cond);
int __cvn_cond_wait(const char *filename, int lineno, const char *func, const char *cond_name, const char *mutex_name,
                    cvn_cond_t *cond, cvn_mutex_t *t);
/* Waits until signalled or until the absolute CLOCK_REALTIME time `abstime`; ETIMEDOUT then. */
int __cvn_cond_timedwait(const char *filename, int lineno, const char *func, const char *cond_name,
                         const char *mutex_name, cvn_cond_t *cond, cvn_mutex_t *t, const struct timespec *abstime);

#define cvn_cond_init(c) __cvn_cond_init(__FILE__, __LINE__, __func__, #c, (c))
#define cvn_cond_destroy(c) __cvn_cond_destroy(__FILE__, __LINE__, __func__, #c, (c))
#define cvn_cond_signal(c) __cvn_cond_signal(__FILE__, __LINE__, __func__, #c, (c))
#define cvn_cond_broadcast(c) __cvn_cond_broadcast(__FILE__, __LINE__, __func__, #c, (c))
#define cvn_cond_wait(c, m) __cvn_cond_wait(__FILE__, __LINE__, __func__, #c, #m, (c), (m))
#define cvn_cond_timedwait(c, m, t) __cvn_cond_timedwait(__FILE__, __LINE__, __func__, #c, #m, (c), (m), (t))

/* Default stack of a module thread. */
#define CVN_STACKSIZE 245760

/* Starts `start_routine(data)` on a new thread with a stack of at least `stacksize` bytes and the
 * given name (visible to the host's diagnostics); 0 on success, an errno value otherwise. With
 * attr NULL the thread is joinable. */
int __cvn_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr, void *(*start_routine)(void *), void *data,
                               size_t stacksize, const char *file, const char *caller, int line, const char *start_fn);
#define cvn_pthread_create_stack(thread, attr, fn, data, stacksize) \
  __cvn_pthread_create_stack((thread), (attr), (fn), (data), (stacksize), __FILE__, __func__, __LINE__, #fn)

/* Threads started through the host that are still running; for tests. */
int cvn_thread_count(void);

#ifdef __cplusplus
}
#endif

#endif
