// Buffers that hold secrets give no byte of them back to the heap: a block is wiped before it is
// freed, whether the buffer grows (the bytes move to a new block) or goes; and what the buffer
// holds survives its growth. A reply's body, which grows the same way, keeps every byte appended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "phone_msg.h"
#include "phone_secret_buffer.h"

namespace {

// The C heap, watched: how many blocks were handed out and back, and how many came back holding
// anything but zeros.
struct watched_heap {
  static inline int allocated = 0;
  static inline int released = 0;
  static inline int released_unwiped = 0;
  static void reset() { allocated = released = released_unwiped = 0; }
  static void *allocate(size_t n) {
    allocated++;
    return calloc(n, 1);
  }
  static void release(void *p, size_t n) {
    released++;
    const auto *b = static_cast<const unsigned char *>(p);
    if (std::any_of(b, b + n, [](unsigned char c) { return c != 0; })) released_unwiped++;
    free(p);
  }
};

const std::string kSecret = "sip-secret-of-line-6001:";

std::string repeated_secret(size_t n) {
  std::string s;
  while (s.size() < n) s += kSecret;
  s.resize(n);
  return s;
}

// Growth within the object's own room, onto the heap and from one heap block to a larger one:
// the bytes written so far are kept, the rest is zero, and every block given back was wiped.
TEST(SecretBuffer, GrowsByCopyingAndWipingTheOldBlock) {
  watched_heap::reset();
  {
    phone_secret_buffer_on<watched_heap> buf(16);
    size_t written = 0;
    for (size_t size : {size_t{16}, size_t{300}, size_t{600}, size_t{5000}, size_t{70000}}) {
      ASSERT_TRUE(buf.grow(size));
      ASSERT_EQ(buf.size(), size);
      EXPECT_EQ(std::string(buf.chars(), written), repeated_secret(written)) << "kept across growth to " << size;
      EXPECT_TRUE(std::all_of(buf.data() + written, buf.data() + size, [](unsigned char c) { return c == 0; }))
          << "the room past what was written is zero at " << size;
      const std::string fill = repeated_secret(size);
      std::copy(fill.begin(), fill.end(), buf.chars());
      written = size;
    }
    EXPECT_TRUE(buf.grow(100)) << "a smaller size keeps the buffer as it is";
    EXPECT_EQ(buf.size(), 70000u);
  }
  EXPECT_EQ(watched_heap::allocated, 3) << "600, 5000 and 70000 bytes";
  EXPECT_EQ(watched_heap::released, 3);
  EXPECT_EQ(watched_heap::released_unwiped, 0);
}

// A text grown, copied and cut through the wiping allocator hands back only wiped blocks.
TEST(SecretBuffer, WipingAllocatorWipesEveryBlockOfAString) {
  using watched_string = std::basic_string<char, std::char_traits<char>, phone_wiping_allocator<char, watched_heap>>;
  watched_heap::reset();
  {
    watched_string text;
    for (int i = 0; i < 200; i++) text.append(kSecret);
    watched_string copy = text;
    watched_string cut = copy.substr(kSecret.size(), 40 * kSecret.size());
    copy.clear();
    copy.shrink_to_fit();
    EXPECT_EQ(cut.substr(0, kSecret.size()), watched_string(kSecret.c_str()));
  }
  EXPECT_GT(watched_heap::released, 5) << "the text grew through several blocks";
  EXPECT_EQ(watched_heap::released, watched_heap::allocated);
  EXPECT_EQ(watched_heap::released_unwiped, 0);
}

// A body appended in many pieces, as a served file is, holds every byte in order however often
// it grew.
TEST(SecretBuffer, ReplyBodyKeepsEveryAppendedByteAcrossGrowth) {
  phone_msg_outgoing_ptr reply(phone_msg_outgoing_alloc());
  ASSERT_TRUE(reply);
  const std::string body = repeated_secret(70000);
  for (size_t at = 0; at < body.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, body.size() - at);
    ASSERT_EQ(phone_msg_body_append(reply.get(), body.data() + at, static_cast<int>(n)), 0);
  }
  ASSERT_EQ(reply->body_len, static_cast<int32_t>(body.size()));
  EXPECT_EQ(std::string(reply->body, static_cast<size_t>(reply->body_len)), body);
  phone_msg_body_clear(reply.get());
  EXPECT_EQ(reply->body_len, 0);
}

}  // namespace
