// The module's locks and their scoped holders: the lock is released on every path out of the
// scope.
#pragma once

#include "corvane/lock.h"
#include "corvane/object.h"
#include "phone_thread_safety.h"

// A host mutex (recursive) that the thread-safety analysis knows as a lock. It is a cvn_mutex_t,
// so the host's own calls (cvn_mutex_init, cvn_cond_wait ...) take it as it stands.
struct PHONE_CAPABILITY("mutex") phone_mutex : cvn_mutex_t {};

// Defines a phone_mutex that needs no cvn_mutex_init.
#define PHONE_MUTEX_DEFINE_STATIC(var) phone_mutex var = {{PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, #var}}

class PHONE_SCOPED_CAPABILITY phone_scoped_lock {
 public:
  explicit phone_scoped_lock(phone_mutex *m) PHONE_ACQUIRE(m) : m_(m) { cvn_mutex_lock(m_); }
  ~phone_scoped_lock() PHONE_RELEASE() { cvn_mutex_unlock(m_); }
  phone_scoped_lock(const phone_scoped_lock &) = delete;
  phone_scoped_lock &operator=(const phone_scoped_lock &) = delete;

 private:
  phone_mutex *m_;
};

// Holds a host object's own lock.
class phone_object_lock {
 public:
  explicit phone_object_lock(void *obj) : obj_(obj) { cvo_lock(obj_); }
  ~phone_object_lock() { cvo_unlock(obj_); }
  phone_object_lock(const phone_object_lock &) = delete;
  phone_object_lock &operator=(const phone_object_lock &) = delete;

 private:
  void *obj_;
};
