// How a flood of header-stuffed requests slows honest traffic through the SIP receiver: the
// median answer time of an OPTIONS ping on loopback, alone and while another sender keeps up 20
// datagrams a second of about 4,800 headers each. Each run prints its median in milliseconds;
// the flooded figure should stay close to the quiet one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testing.h"
#include "corvane_testing_msg.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Each instance owns one loopback UDP socket for its lifetime. The request builder puts that
// socket's port in Via and From, so answers return to the socket that sent the request.
struct udp_socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  udp_socket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname then
    // reads back which.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~udp_socket() { close(fd); }
  void send(int to, const std::string &text) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to));
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // A timeout, a poll error and an empty datagram all give false. The content of the answer is not
  // looked at.
  bool receive(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    return recv(fd, buf, sizeof buf, 0) > 0;
  }
};

// `callid` also ends the Via branch, so a new value makes a new transaction as well as a new call.
// `extra` must be empty or whole header lines, each ending in CRLF, because Content-Length follows
// it directly.
std::string request(const std::string &method, int from, int to, const std::string &callid, const std::string &extra) {
  std::string f = std::to_string(from), t = std::to_string(to);
  return method + " sip:proxy@127.0.0.1:" + t + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + f + ";branch=z9hG4bK" +
         callid + "\r\nFrom: <sip:phone@127.0.0.1:" + f + ">;tag=1\r\nTo: <sip:proxy@127.0.0.1:" + t +
         ">\r\nCall-ID: " + callid + "\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

struct flood_host {
  cvtest::host_fixture host;
  int port = 0;
  flood_host() {
    cvtest::log_set_echo(false);
    host.write_config("sip.conf", "[general]\nbindaddr=127.0.0.1\nbindport=0\ncontext=flood\n");
    host.start();
    port = cvtest::sip_port();
  }
};

// The host starts on the first call and is shared by the quiet and the flooded run.
flood_host &env() {
  static flood_host h;
  return h;
}

void BM_PingMedian(benchmark::State &state) {
  const bool flooded = state.range(0) != 0;
  flood_host &h = env();
  std::atomic<bool> stop{false};
  std::thread flooder;
  if (flooded) {
    flooder = std::thread([&] {
      udp_socket attacker;
      std::string headers;
      // Stops at exactly 60,000 bytes, with F0 to F6110, which leaves room for the other headers
      // below the 65,507 bytes a UDP datagram over IPv4 can carry.
      for (int i = 0; headers.size() < 60000; ++i) headers += "F" + std::to_string(i) + ": v\r\n";
      for (long n = 0; !stop.load(); ++n) {
        attacker.send(h.port, request("MESSAGE", attacker.port, h.port, "flood" + std::to_string(n), headers));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // paces the flood: 20 a second
      }
    });
  }
  udp_socket phone;
  std::vector<double> ms;
  long n = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    phone.send(h.port, request("OPTIONS", phone.port, h.port, "ping" + std::to_string(n++), ""));
    bool answered = phone.receive(5000);
    std::chrono::duration<double, std::milli> took = clock_type::now() - start;
    state.SetIterationTime(took.count() / 1000.0);
    // An unanswered ping stays out of the median and shows up in `lost` instead.
    if (answered) ms.push_back(took.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // spreads the pings over the flood
  }
  stop.store(true);
  // The thread uses `stop` and `h` by reference, and destroying a joinable std::thread ends the
  // process, so it is joined before this function returns.
  if (flooder.joinable()) flooder.join();
  std::sort(ms.begin(), ms.end());
  // With 200 answers this takes index 100, the upper of the two middle values; -1 means that no
  // ping was answered.
  state.counters["median_ms"] = ms.empty() ? -1.0 : ms[ms.size() / 2];
  state.counters["lost"] = static_cast<double>(n - static_cast<long>(ms.size()));
}
BENCHMARK(BM_PingMedian)->Arg(0)->Arg(1)->ArgName("flooded")->Iterations(200)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
