// A counted reference to a host object, dropped when the holder goes out of scope.
#pragma once

#include "corvane/object.h"

// Holds one count on a host object: moving hands the count on and leaves the source empty, and
// destruction drops it through reset.
template <typename T>
class phone_ref {
 public:
  phone_ref() = default;
  // Takes over a count the caller already holds and adds none, so a borrowed pointer must be
  // counted first.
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
  // Hands the count to the caller undropped; the destructor then finds nullptr and does nothing.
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
