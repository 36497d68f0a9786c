// A walk over a host container that cannot leak its iterator: each step hands out the next object
// as a counted reference, and the iterator is destroyed on every path out of the walk's scope.
#pragma once

#include "corvane/object.h"
#include "phone_ref.h"

template <typename T>
class phone_container_walk {
 public:
  explicit phone_container_walk(cvo_container *c) : it_(cvo_iterator_init(c, 0)) {}
  ~phone_container_walk() { cvo_iterator_destroy(&it_); }
  phone_container_walk(const phone_container_walk &) = delete;
  phone_container_walk &operator=(const phone_container_walk &) = delete;

  // The next object, or an empty reference at the end. The iterator holds no lock between steps.
  phone_ref<T> next() { return phone_ref<T>(static_cast<T *>(cvo_iterator_next(&it_))); }

 private:
  cvo_iterator it_;
};
