// Reference-counted objects: a hidden header in front of the caller's zero-filled bytes holds
// the count, the destructor and the object's recursive lock.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "alloc_fail.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "object_internal.h"

// Diagnostics for callers that misuse references.
#define OBJECT_TEXT_NOT_OBJECT "Reference change on something that is not an object at line %d of %s (%s)\n"
#define OBJECT_TEXT_BELOW_ZERO "Object reference count below zero at line %d of %s (%s)\n"

namespace corvane {
namespace {

// Marks a live header: __cvo_ref compares it before touching the count, and destroy clears it.
constexpr uint32_t object_magic = 0x0b1ec7edu;

// Sits directly in front of the caller's bytes. The alignment makes its size a multiple of the
// strictest standard alignment, so the bytes behind it are suitably aligned too.
struct alignas(alignof(std::max_align_t)) object_header {
  uint32_t magic;
  std::atomic<int> refs;
  cvo_destructor_fn destructor;
  pthread_mutex_t lock;  // recursive
};

std::atomic<long> live{0};

// Valid only for a pointer that object_alloc_unchecked returned, since it simply steps back by the
// header's size.
object_header *header_of(void *obj) {
  return reinterpret_cast<object_header *>(static_cast<char *>(obj) - sizeof(object_header));
}

void *user_of(object_header *h) { return reinterpret_cast<char *>(h) + sizeof(object_header); }

// Runs the destructor first, while the lock and the caller's bytes are still usable, and frees the
// memory after that.
void destroy(object_header *h) {
  if (h->destructor) h->destructor(user_of(h));
  pthread_mutex_destroy(&h->lock);
  h->magic = 0;
  h->~object_header();
  std::free(h);
  live.fetch_sub(1);
}

}  // namespace

long objects_live(void) { return live.load(); }

void *object_alloc_unchecked(size_t size, cvo_destructor_fn destructor) {
  // Without this check a size near SIZE_MAX would wrap the sum below and yield a block that is too
  // small.
  if (size > SIZE_MAX - sizeof(object_header)) return nullptr;
  void *mem = std::calloc(1, sizeof(object_header) + size);
  if (!mem) return nullptr;
  auto *h = new (mem) object_header;
  h->magic = object_magic;
  // The creator holds this first reference and has to drop it.
  h->refs.store(1);
  h->destructor = destructor;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&h->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  live.fetch_add(1);
  return user_of(h);
}

}  // namespace corvane

extern "C" {

void *__cvo_alloc(size_t size, cvo_destructor_fn destructor, const char *, const char *file, int line,
                  const char *func) {
  void *obj = corvane::alloc_fail_take() ? nullptr : corvane::object_alloc_unchecked(size, destructor);
  if (!obj) CORVANE_LOG_ALLOC_FAILURE(file, line, func);
  return obj;
}

// Adds delta to the count and returns the count from before the change. With a count of 1 and a
// delta of -1, before is 1 and after is 0, so the object is destroyed and 1 is returned.
int __cvo_ref(void *obj, int delta, const char *, const char *file, int line, const char *func) {
  if (!obj) return -1;
  corvane::object_header *h = corvane::header_of(obj);
  if (h->magic != corvane::object_magic) {
    cvn_log(LOG_ERROR, OBJECT_TEXT_NOT_OBJECT, line, file ? file : "", func ? func : "");
    return -1;
  }
  // A delta of zero only reads the count and never destroys the object.
  if (delta == 0) return h->refs.load();
  int before = h->refs.fetch_add(delta);
  int after = before + delta;
  if (after < 0) {
    // More references dropped than held: a caller's bug. Leave the object alone rather than free
    // it twice.
    cvn_log(LOG_ERROR, OBJECT_TEXT_BELOW_ZERO, line, file ? file : "", func ? func : "");
    return before;
  }
  if (after == 0) corvane::destroy(h);
  return before;
}

// Takes no reference, so the caller must hold one until after the unlock. The lock is recursive:
// the owning thread may take it again and must release it as many times.
int __cvo_lock(void *obj, const char *, const char *, int, const char *) {
  if (!obj) return -1;
  return pthread_mutex_lock(&corvane::header_of(obj)->lock);
}

int __cvo_unlock(void *obj, const char *, const char *, int, const char *) {
  if (!obj) return -1;
  return pthread_mutex_unlock(&corvane::header_of(obj)->lock);
}

int cvo_refcount(void *obj) {
  if (!obj) return -1;
  return corvane::header_of(obj)->refs.load();
}

}  // extern "C"
