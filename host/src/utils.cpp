// The host clock, the random source, URI decoding and waiting for input.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <random>

#include "corvane/utils.h"
#include "host_hooks.h"

namespace corvane {
namespace {

// Supplies time, random numbers, in-place URI decoding and a wait on one descriptor. Time and
// randomness each ask for a hooked source on every call and use the system's when there is none.
// Both time functions go through now_us, so a hooked clock moves them together.
int64_t system_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t now_us(void) {
  clock_source_fn source = hooked_clock_source();
  return source ? source() : system_us();
}

// The unpredictable source: the kernel's, drawn a block at a time (one system call serves 64
// draws; a SIP request and its answer take several), under a lock, so that no two callers get
// the same bytes.
class kernel_random_pool {
 public:
  unsigned long next() {
    std::lock_guard<std::mutex> guard(lock_);
    if (used_ == BLOCK) refill();
    return block_[used_++];
  }

 private:
  static constexpr size_t BLOCK = 64;
  void refill() {
    unsigned char *p = reinterpret_cast<unsigned char *>(block_);
    size_t got = 0;
    while (got < sizeof block_) {
      ssize_t n = getrandom(p + got, sizeof block_ - got, 0);
      if (n > 0)
        got += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR)
        break;
    }
    // Without the kernel's source, the words it did not fill come from a seeded generator.
    for (size_t i = got / sizeof(unsigned long); i < BLOCK; ++i) block_[i] = fallback_();
    used_ = 0;
  }
  std::mutex lock_;  // guards what follows
  unsigned long block_[BLOCK] = {};
  size_t used_ = BLOCK;
  std::mt19937_64 fallback_{std::random_device{}()};
};

long kernel_random(void) {
  static kernel_random_pool *pool = new kernel_random_pool;  // never destroyed: draws may come at exit
  return static_cast<long>(pool->next() & static_cast<unsigned long>(LONG_MAX));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

}  // namespace corvane

extern "C" {

time_t cvn_time_now(void) { return cvn_tvnow().tv_sec; }

struct timeval cvn_tvnow(void) {
  int64_t us = corvane::now_us();
  // Floor division, so a clock set before 1970 still gives microseconds in [0, 1000000).
  int64_t sec = us / 1000000;
  // For us = -1 the division gives 0, so sec becomes -1 and tv_usec 999999.
  if (us % 1000000 < 0) --sec;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(us - sec * 1000000);
  return tv;
}

long cvn_random(void) {
  corvane::random_source_fn source = corvane::hooked_random_source();
  if (source) return source() & LONG_MAX;
  return corvane::kernel_random();
}

void cvn_uri_decode(char *s, int) {
  if (!s) return;
  char *out = s;
  for (const char *in = s; *in; ++in) {
    int hi, lo;
    // "%41" becomes 4 * 16 + 1 = 65, "A". The tests stop at the first non-digit, so a "%" at the
    // end of the text is copied as it is and nothing past the terminator is read.
    if (*in == '%' && (hi = corvane::hex_value(in[1])) >= 0 && (lo = corvane::hex_value(in[2])) >= 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

int cvn_wait_for_input(int fd, int ms) {
  struct pollfd pfd = {fd, POLLIN | POLLPRI, 0};
  return poll(&pfd, 1, ms);
}

}  // extern "C"
