// The corvane program under a stream of large requests to an extension that does not exist:
// nothing of what the sender wrote stays behind, so the program's memory stays flat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "corvane_process.h"

namespace {

// The resident size of a process in kB, from /proc; -1 when unknown.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// What the flood may add: the transport keeps each request's answer (a few hundred bytes, not
// the 8 KB the sender wrote) for its transaction's life. Under ThreadSanitizer every byte the
// program keeps also costs its shadow memory, several times over.
#if defined(__SANITIZE_THREAD__)
constexpr long kGrowthLimitKb = 40 * 1024;
#else
constexpr long kGrowthLimitKb = 16 * 1024;
#endif

class sender {
 public:
  explicit sender(int to) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_.sin_port = htons(static_cast<uint16_t>(to));
  }
  ~sender() { close(fd_); }
  sender(const sender &) = delete;
  sender &operator=(const sender &) = delete;
  // A MESSAGE to extension "missing-<n>" whose Request-URI and one header each carry 4 KB.
  void send_large(int n, int to) const {
    const std::string pad(4096, 'p');
    const std::string port = std::to_string(to);
    const std::string ruri = "sip:missing-" + std::to_string(n) + "@127.0.0.1:" + port + ";pad=" + pad;
    const std::string text = "MESSAGE " + ruri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKf" +
                             std::to_string(n) +
                             "\r\nFrom: <sip:flood@127.0.0.1:9>;tag=1\r\nTo: <sip:x@127.0.0.1:" + port +
                             ">\r\nCall-ID: flood-" + std::to_string(n) + "\r\nCSeq: 1 MESSAGE\r\nX-Pad: " + pad +
                             "\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nx";
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_);
  }

 private:
  int fd_;
  sockaddr_in addr_{};
};

TEST(FloodMemory, LargeRequestsToAMissingExtensionLeaveMemoryFlat) {
  // Freed memory is what is measured: a sanitizer's quarantine would hold it back.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  e2e::corvane_process host;
  host.write_corvane_conf({});
  const int port = host.write_sip_conf("nowhere");
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  sender phone(port);

  // Sending is paced by waiting for every 25th request's routing, so that even a small receive
  // buffer drops none.
  auto batch = [&](int from, int count) {
    for (int n = from; n < from + count; ++n) {
      phone.send_large(n, port);
      if ((n + 1) % 25 == 0 || n + 1 == from + count) {
        ASSERT_TRUE(host.wait_for_log("extension 'missing-" + std::to_string(n) + "'")) << n;
      }
    }
  };
  constexpr int WARM_UP = 1000, FLOOD = 8000;
  batch(0, WARM_UP);
  const long before = resident_kb(host.pid());
  batch(WARM_UP, FLOOD);
  const long after = resident_kb(host.pid());
  printf("resident size after %d requests of 8 KB: %ld kB; after %d more: %ld kB (%+ld kB)\n", WARM_UP, before, FLOOD,
         after, after - before);
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, kGrowthLimitKb) << "the program keeps what senders wrote";
  EXPECT_EQ(0, host.stop());
}

}  // namespace
