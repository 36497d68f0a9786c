#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "corvane/utils.h"

namespace {

using base64_test = host_core_test;

TEST_F(base64_test, RoundTripsEveryLengthAndByte) {
  std::vector<unsigned char> bytes(300);
  // 37 is odd, so the first 256 entries take every byte value exactly once.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  for (int len = 0; len <= 300; len += 1) {
    // Whole groups need len / 3 * 4 characters; the extra 8 hold a padded last group and the
    // terminator.
    std::vector<char> text(static_cast<size_t>(len) / 3 * 4 + 8);
    int n = cvn_base64encode(text.data(), bytes.data(), len, static_cast<int>(text.size()));
    // Output comes in padded groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(n, (len + 2) / 3 * 4);
    std::vector<unsigned char> back(static_cast<size_t>(len) + 4);
    EXPECT_EQ(cvn_base64decode(back.data(), text.data(), static_cast<int>(back.size())), len);
    EXPECT_EQ(std::memcmp(back.data(), bytes.data(), static_cast<size_t>(len)), 0) << len;
  }
}

// When encoding, max includes the terminator, so "Man" with 3 yields "TW". When decoding, max
// counts data bytes alone, so 4 yields "ManM". Decoding stops at padding or at the first character
// outside the alphabet, and keeps what came before it.
TEST_F(base64_test, KnownTextsAndBounds) {
  struct enc_case {
    const char *in;
    int max;
    const char *out;
  } enc[] = {
      {"Man", 16, "TWFu"}, {"Ma", 16, "TWE="}, {"M", 16, "TQ=="}, {"", 16, ""},
      {"Man", 3, "TW"},    {"Man", 1, ""},     {"Ma", 4, "TWE"},
  };
  for (const enc_case &c : enc) {
    char out[24];
    std::memset(out, '#', sizeof(out));
    int n = cvn_base64encode(out, reinterpret_cast<const unsigned char *>(c.in), static_cast<int>(std::strlen(c.in)),
                             c.max);
    EXPECT_STREQ(out, c.out) << c.in << "/" << c.max;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
    EXPECT_EQ(out[c.max], '#');  // nothing written past max
  }
  struct dec_case {
    const char *in;
    int max;
    std::string out;
  } dec[] = {
      {"TWFu", 8, "Man"},      {"TWE=", 8, "Ma"}, {"TQ==", 8, "M"},      {"TWFu\nTWFu", 8, "Man"},
      {"TWFuTWFu", 4, "ManM"}, {"!TWFu", 8, ""},  {"TWE=TWFu", 8, "Ma"}, {"", 8, ""},
  };
  for (const dec_case &c : dec) {
    unsigned char out[16];
    std::memset(out, '#', sizeof(out));
    int n = cvn_base64decode(out, c.in, c.max);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)), c.out) << c.in;
    EXPECT_EQ(out[c.max], '#');
  }
}

using utils_test = host_core_test;

TEST_F(utils_test, UriDecode) {
  struct uri_case {
    const char *in;
    const char *out;
  } cases[] = {
      {"a%20b", "a b"}, {"%41%62c", "Abc"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"a+b", "a+b"}, {"", ""},
  };
  for (const uri_case &c : cases) {
    std::string s = c.in;
    cvn_uri_decode(s.data(), CVN_URI_HTTP);
    // Decoding happens in place and leaves s.size() at the old length, so the text is read up to
    // its terminator instead of comparing s itself.
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST_F(utils_test, ClockCanBeFixedAdvancedAndRestored) {
  cvtest::clock_set(1000);
  EXPECT_EQ(cvn_time_now(), 1000);
  cvtest::clock_advance(61);
  EXPECT_EQ(cvn_time_now(), 1061);
  cvtest::clock_set_tv(timeval{5, 250000});
  EXPECT_EQ(cvn_tvnow().tv_sec, 5);
  EXPECT_EQ(cvn_tvnow().tv_usec, 250000);
  cvtest::clock_set_tv(timeval{-2, 500000});  // before 1970: microseconds stay in range
  EXPECT_EQ(cvn_tvnow().tv_sec, -2);
  EXPECT_EQ(cvn_tvnow().tv_usec, 500000);
  cvtest::clock_restore_real();
  EXPECT_GT(cvn_time_now(), 1600000000);
}

TEST_F(utils_test, RandomSourceCanBeSeededOrReplaced) {
  cvtest::random_seed(42);
  std::vector<long> a{cvn_random(), cvn_random(), cvn_random()};
  cvtest::random_seed(42);
  std::vector<long> b{cvn_random(), cvn_random(), cvn_random()};
  EXPECT_EQ(a, b);
  cvtest::random_set_source([] { return -5L; });
  // A negative value from the source must not reach callers, while the 7 below passes through
  // unchanged.
  EXPECT_GE(cvn_random(), 0);
  cvtest::random_set_source([] { return 7L; });
  EXPECT_EQ(cvn_random(), 7);
  cvtest::random_restore();
  for (int i = 0; i < 100; ++i) EXPECT_GE(cvn_random(), 0);
}

// The kernel's source, drawn in blocks, never hands two callers the same draw.
TEST_F(utils_test, RandomDrawsFromManyThreadsAreDistinct) {
  constexpr int THREADS = 4, DRAWS = 5000;
  std::vector<std::vector<long>> drawn(THREADS);
  std::vector<std::thread> threads;
  for (auto &mine : drawn) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < DRAWS; ++i) mine.push_back(cvn_random());
    });
  }
  for (auto &t : threads) t.join();
  std::set<long> all;
  for (const auto &mine : drawn) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * DRAWS));
  EXPECT_GE(*all.begin(), 0);
}

TEST_F(utils_test, WaitForInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(cvn_wait_for_input(fds[0], 0), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The byte is already waiting, so the timeout is only an upper bound.
  EXPECT_EQ(cvn_wait_for_input(fds[0], 5000), 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
