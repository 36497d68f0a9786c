#include "alloc_fail.h"

#include <atomic>

namespace corvane {
namespace {

// Allocations (and, apart, container links) left before the injected failure; 0 when disarmed.
std::atomic<int> countdown{0};
std::atomic<int> link_countdown{0};

bool take(std::atomic<int> &counter) {
  int left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}

}  // namespace

void alloc_fail_arm(int n) {
  countdown.store(n > 0 ? n : 0);
}

bool alloc_fail_take(void) {
  return take(countdown);
}

void link_fail_arm(int n) {
  link_countdown.store(n > 0 ? n : 0);
}

bool link_fail_take(void) {
  return take(link_countdown);
}

}  // namespace corvane
