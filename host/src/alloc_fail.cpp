#include "alloc_fail.h"

#include <atomic>

namespace corvane {
namespace {

// Allocations left before the injected failure; 0 when disarmed.
std::atomic<int> countdown{0};

}  // namespace

void alloc_fail_arm(int n) {
  countdown.store(n > 0 ? n : 0);
}

bool alloc_fail_take(void) {
  int left = countdown.load();
  while (left > 0) {
    if (countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}

}  // namespace corvane
