// Warnings about input that senders can have dropped as often as they like: each is logged at
// most once per interval for one key (a source address, or one key for every source), with the
// number dropped under that key in all, so a flood cannot flood the log.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

class phone_drop_warning {
 public:
  explicit phone_drop_warning(time_t interval) : interval_(interval) {}
  phone_drop_warning(const phone_drop_warning &) = delete;
  phone_drop_warning &operator=(const phone_drop_warning &) = delete;

  // Counts one drop under `key` at `now`. When a warning is due (the key's first drop, or its
  // first once `interval` has passed since its last warning) returns the drops under the key in
  // all, this one included; otherwise 0. Safe on any thread.
  unsigned long note(const std::string &key, time_t now);
  // Forgets every key, as at the start.
  void reset();

  // Keys remembered. Beyond it the keys whose interval has passed are forgotten (their count
  // starts again), and while every key is within its interval newcomers share one key.
  static constexpr size_t KEYS_MAX = 1024;

 private:
  struct entry {
    time_t warned;
    unsigned long total;
  };
  const time_t interval_;
  std::mutex lock_;  // guards keys_; a leaf lock
  std::map<std::string, entry> keys_;
};
