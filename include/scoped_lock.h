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

// A counted reference to a host object, dropped when the holder goes out of scope.
template <typename T>
class phone_ref {
 public:
  phone_ref() = default;
  explicit phone_ref(T *obj) : obj_(obj) {}
  ~phone_ref() { reset(); }
  phone_ref(phone_ref &&o) noexcept : obj_(o.release()) {}
  phone_ref &operator=(phone_ref &&o) noexcept {
    if (this != &o) {
      reset();
      obj_ = o.release();
    }
    return *this;
  }
  phone_ref(const phone_ref &) = delete;
  phone_ref &operator=(const phone_ref &) = delete;
  T *get() const { return obj_; }
  T *operator->() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  T *release() {
    T *o = obj_;
    obj_ = nullptr;
    return o;
  }
  void reset(T *o = nullptr) {
    if (obj_) cvo_ref(obj_, -1);
    obj_ = o;
  }

 private:
  T *obj_ = nullptr;
};
