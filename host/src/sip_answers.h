// Host-private: the answers the SIP receiver sent, remembered so that a retransmission of a
// request gets the same answer again and is not processed a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

class sip_answers {
 public:
  // How long a client retransmits a request that is not an INVITE: the whole life of its
  // transaction.
  static constexpr int64_t KEPT_US = 32 * 1000000LL;
  // What the memory may hold in all (keys, answers and each entry's bookkeeping). At 16,000
  // requests a second with answers of about 400 bytes it covers about 9 seconds, the first four
  // retransmissions of a lost answer; below that rate, more.
  static constexpr size_t BYTES_MAX = 64u << 20;
  // The bookkeeping counted for each entry beside its texts.
  static constexpr size_t ENTRY_BYTES = 128;

  explicit sip_answers(size_t bytes_max = BYTES_MAX) : bytes_max_(bytes_max) {}
  sip_answers(const sip_answers &) = delete;
  sip_answers &operator=(const sip_answers &) = delete;

  // The answer remembered for `key`, or nullptr. Entries older than KEPT_US at `now_us` are
  // forgotten first. The pointer stays valid until the next call.
  const std::string *find(const std::string &key, int64_t now_us);
  // Remembers `answer` for `key`, which find has just not found; the oldest entries are
  // forgotten while the memory holds more than its bytes.
  void remember(const std::string &key, const std::string &answer, int64_t now_us);

  size_t size() const { return by_key_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct entry {
    std::string key;
    std::string answer;
    int64_t at_us;
  };
  static size_t bytes_of(const entry &e) { return e.key.size() + e.answer.size() + ENTRY_BYTES; }
  void forget_oldest();

  const size_t bytes_max_;
  size_t bytes_ = 0;
  std::deque<entry> order_;  // oldest first; its elements stay in place as the ends change
  std::unordered_map<std::string_view, const entry *> by_key_;  // views of the entries' keys
};

}  // namespace corvane
