// Buffers that may hold a secret (a decrypted text, a key's bytes, a document with a line's
// password) and are wiped before their memory goes back: when they are freed, and when they grow,
// which allocates the new block, copies, wipes the old one and frees it, so no copy of the bytes
// is left behind in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

// Where the buffers' blocks come from and go back to: the C heap, zero-filled blocks.
struct phone_secret_heap {
  static void *allocate(size_t n) { return calloc(n, 1); }
  static void release(void *p, size_t) { free(p); }
};

// A zero-filled buffer of a fixed size that can grow. Buffers of a message's usual size live in
// the object itself, so a request's decryption costs no allocation; larger ones are on the heap.
// `Heap` hands out and takes back the heap blocks; every block is wiped before it goes back.
template <typename Heap>
class phone_secret_buffer_on {
 public:
  // `n` zero bytes; throws std::bad_alloc when they cannot be had.
  explicit phone_secret_buffer_on(size_t n = 0) {
    if (!grow(n)) throw std::bad_alloc();
  }
  ~phone_secret_buffer_on() {
    OPENSSL_cleanse(bytes_, size_);
    if (bytes_ != own_) Heap::release(bytes_, size_);
  }
  phone_secret_buffer_on(const phone_secret_buffer_on &) = delete;
  phone_secret_buffer_on &operator=(const phone_secret_buffer_on &) = delete;

  unsigned char *data() { return bytes_; }
  char *chars() { return reinterpret_cast<char *>(bytes_); }
  size_t size() const { return size_; }

  // Makes the buffer at least `n` bytes, keeping its bytes and zero-filling the rest. The bytes
  // move to a new block; the old one is wiped (and freed when it was on the heap). False, with
  // the buffer as it was, when the block cannot be had.
  bool grow(size_t n) {
    if (n <= size_) return true;
    if (n <= sizeof own_) {
      memset(own_ + size_, 0, n - size_);
      size_ = n;
      return true;
    }
    auto *grown = static_cast<unsigned char *>(Heap::allocate(n));
    if (!grown) return false;
    memcpy(grown, bytes_, size_);
    OPENSSL_cleanse(bytes_, size_);
    if (bytes_ != own_) Heap::release(bytes_, size_);
    bytes_ = grown;
    size_ = n;
    return true;
  }

 private:
  static constexpr size_t kOwnRoom = 512;
  size_t size_ = 0;
  unsigned char own_[kOwnRoom];
  unsigned char *bytes_ = own_;
};

using phone_secret_buffer = phone_secret_buffer_on<phone_secret_heap>;

// An allocator that wipes every block before it gives it back, for standard containers and
// strings that hold a secret: a string that grows, is copied or is cut leaves no copy behind in
// freed memory. (A text short enough to be kept inside the string object itself is no block.)
template <typename T, typename Heap = phone_secret_heap>
struct phone_wiping_allocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = phone_wiping_allocator<U, Heap>;
  };
  phone_wiping_allocator() noexcept = default;
  template <typename U>
  phone_wiping_allocator(const phone_wiping_allocator<U, Heap> &) noexcept {}
  T *allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void *p = Heap::allocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    Heap::release(p, n * sizeof(T));
  }
  template <typename U>
  bool operator==(const phone_wiping_allocator<U, Heap> &) const noexcept {
    return true;
  }
};

// A text that holds a secret (a decrypted request, a credentials line, a PIN).
using phone_secret_string = std::basic_string<char, std::char_traits<char>, phone_wiping_allocator<char>>;
