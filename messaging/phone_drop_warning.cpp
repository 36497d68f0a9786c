// Rate-limited warnings about dropped input.
#include "phone_drop_warning.h"

#include <iterator>

namespace {
// The key that newcomers share while every remembered key is within its interval.
constexpr const char *SHARED_KEY = "";
}  // namespace

unsigned long phone_drop_warning::note(const std::string &key, time_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = keys_.find(key);
  if (it == keys_.end() && keys_.size() >= KEYS_MAX) {
    for (auto old = keys_.begin(); old != keys_.end();)
      old = now - old->second.warned >= interval_ ? keys_.erase(old) : std::next(old);
    if (keys_.size() >= KEYS_MAX) it = keys_.find(SHARED_KEY);
  }
  if (it == keys_.end()) {
    keys_.emplace(keys_.size() >= KEYS_MAX ? SHARED_KEY : key, entry{now, 1});
    return 1;
  }
  entry &e = it->second;
  e.total++;
  if (now - e.warned < interval_) return 0;
  e.warned = now;
  return e.total;
}

void phone_drop_warning::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  keys_.clear();
}
