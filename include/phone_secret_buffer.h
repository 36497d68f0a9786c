// A zero-filled buffer that may hold a secret (a decrypted text, a key's bytes) and is wiped
// before it goes. Buffers of a message's usual size live in the object itself, so a request's
// decryption costs no allocation; larger ones are on the heap.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <memory>

class phone_secret_buffer {
 public:
  explicit phone_secret_buffer(size_t n) : size_(n) {
    if (n > sizeof own_) {
      heap_ = std::make_unique<unsigned char[]>(n);  // value-initialised: zero-filled
      bytes_ = heap_.get();
    } else {
      memset(own_, 0, n);
    }
  }
  ~phone_secret_buffer() { OPENSSL_cleanse(bytes_, size_); }
  phone_secret_buffer(const phone_secret_buffer &) = delete;
  phone_secret_buffer &operator=(const phone_secret_buffer &) = delete;

  unsigned char *data() { return bytes_; }
  char *chars() { return reinterpret_cast<char *>(bytes_); }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kOwnRoom = 512;
  size_t size_;
  unsigned char own_[kOwnRoom];
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char *bytes_ = own_;
};
