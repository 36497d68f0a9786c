// Scoped holders of host locks: the lock is released on every path out of the scope.
#pragma once

#include "corvane/lock.h"
#include "corvane/object.h"

class phone_scoped_lock {
 public:
  explicit phone_scoped_lock(cvn_mutex_t *m) : m_(m) { cvn_mutex_lock(m_); }
  ~phone_scoped_lock() { cvn_mutex_unlock(m_); }
  phone_scoped_lock(const phone_scoped_lock &) = delete;
  phone_scoped_lock &operator=(const phone_scoped_lock &) = delete;

 private:
  cvn_mutex_t *m_;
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
