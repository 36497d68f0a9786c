// The SIP transport over a real loopback socket: answers, delivery of MESSAGE requests into the
// dialplan (once per request, however often it is retransmitted) and MESSAGE requests sent out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "corvane/config.h"
#include "corvane/utils.h"
#include "corvane_testing.h"
#include "msg_test_util.h"
#include "msg_internal.h"
#include "sip_answers.h"
#include "sip_peers.h"
#include "udp_peer.h"

namespace {

using namespace host_msg_test;
using phone_support::udp_peer;

constexpr const char CTX[] = "sip_ctx";

std::string request(const std::string &method, int peer_port, int server_port, const std::string &callid,
                    const std::string &extra, const std::string &body) {
  std::string p = std::to_string(peer_port), s = std::to_string(server_port);
  return method + " sip:proxy@127.0.0.1:" + s + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" +
         callid + "\r\n" + "From: <sip:phone@127.0.0.1:" + p + ">;tag=1\r\n" + "To: <sip:proxy@127.0.0.1:" + s +
         ">\r\n" + "Call-ID: " + callid + "\r\n" + "CSeq: 1 " + method + "\r\n" + "Max-Forwards: 70\r\n" + extra +
         "Content-Type: text/plain\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_line(const std::string &response) { return response.substr(0, response.find("\r\n")); }

class SipTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path + "/sip.conf") << "[general]\nbindaddr=127.0.0.1\nbindport=0\ncontext=" << CTX << "\n";
    cvtest::set_config_dir(dir.path);
    ASSERT_EQ(0, cvtest::sip_start());
    port = cvtest::sip_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(0, cvn_msg_tech_register(&rec_tech));
    cvn_context_find_or_create(nullptr, nullptr, CTX, REGISTRAR);
    add(CTX, "proxy", 1, "MessageSend", "rec:in");
    ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
    cvtest::msg_records_clear();
  }
  void TearDown() override {
    cvtest::wait_msg_idle(WAIT_MS);
    cvtest::sip_stop();
    cvn_context_destroy(nullptr, REGISTRAR);
    cvn_msg_tech_unregister(&rec_tech);
  }
  temp_dir dir;
  udp_peer phone;
  int port = 0;
};

TEST_F(SipTransport, MessageIsAnsweredAndDeliveredOnce) {
  std::string req = request("MESSAGE", phone.port(), port, "c1",
                            "X-Moravi-AppServer-ID: 5\r\nX-Moravi-AppServer-MACAddress:\r\n", "hello");
  phone.send(port, req);
  std::string resp = phone.receive();
  EXPECT_EQ("SIP/2.0 202 Accepted", status_line(resp));
  EXPECT_NE(std::string::npos, resp.find("Call-ID: c1\r\n"));
  phone.send(port, req);  // a retransmission
  EXPECT_EQ(resp, phone.receive());
  ASSERT_TRUE(cvtest::wait_sent(1, WAIT_MS));
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  ASSERT_EQ(1u, sent.size());
  const cvtest::msg_record &m = sent[0];
  EXPECT_EQ(CTX, m.context);
  EXPECT_EQ("proxy", m.exten);
  EXPECT_EQ("hello", m.body);
  EXPECT_EQ("5", m.var("X-Moravi-AppServer-ID"));
  EXPECT_TRUE(m.has_var("X-Moravi-AppServer-MACAddress"));  // present, with an empty value
  EXPECT_EQ("", m.var("X-Moravi-AppServer-MACAddress"));
  EXPECT_EQ("c1", m.var("Call-ID"));
  EXPECT_EQ("<sip:proxy@127.0.0.1:" + std::to_string(port) + ">", m.var("To"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(phone.port()), m.var("SIP_RECVADDR"));

  phone.send(port, request("MESSAGE", phone.port(), port, "c2", "", "again"));  // a new request
  EXPECT_EQ("SIP/2.0 202 Accepted", status_line(phone.receive()));
  EXPECT_TRUE(cvtest::wait_sent(2, WAIT_MS));
}

// A retransmission that comes after thousands of other requests, well within its transaction's
// life, still gets the first answer and is not delivered again.
TEST_F(SipTransport, RetransmissionAfterThousandsOfRequestsIsAnsweredOnce) {
  const std::string first = request("MESSAGE", phone.port(), port, "first", "", "once");
  phone.send(port, first);
  const std::string answer = phone.receive();
  ASSERT_EQ("SIP/2.0 202 Accepted", status_line(answer));
  constexpr int OTHERS = 5000;
  for (int i = 0; i < OTHERS; ++i) {
    phone.send(port, request("MESSAGE", phone.port(), port, "other-" + std::to_string(i), "", "x"));
    ASSERT_FALSE(phone.receive().empty()) << i;  // one at a time: no datagram is lost
  }
  phone.send(port, first);
  EXPECT_EQ(answer, phone.receive());
  ASSERT_TRUE(cvtest::wait_sent(OTHERS + 1, WAIT_MS));
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  const std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  EXPECT_EQ(static_cast<size_t>(OTHERS + 1), sent.size());
  EXPECT_EQ(1, std::count_if(sent.begin(), sent.end(), [](const cvtest::msg_record &m) { return m.body == "once"; }));
}

// Answers are kept for a transaction's life and within their bytes, the oldest going first.
TEST(SipAnswers, KeptForATransactionsLifeWithinTheirBytes) {
  using corvane::sip_answers;
  const std::string answer(200, 'a');
  const size_t entry = std::string("k0000").size() + answer.size() + sip_answers::ENTRY_BYTES;
  sip_answers kept(10 * entry);
  auto key = [](int i) {
    char k[8];
    snprintf(k, sizeof k, "k%04d", i);
    return std::string(k);
  };
  for (int i = 0; i < 25; ++i) kept.remember(key(i), answer, i);
  EXPECT_EQ(10u, kept.size());
  EXPECT_EQ(10 * entry, kept.bytes());
  EXPECT_EQ(nullptr, kept.find(key(14), 25));  // beyond the bytes: the oldest went
  ASSERT_NE(nullptr, kept.find(key(15), 25));
  EXPECT_EQ(answer, *kept.find(key(24), 25));
  kept.remember(key(24), "another", 26);  // a key kept is not replaced
  EXPECT_EQ(answer, *kept.find(key(24), 26));

  const int64_t life = sip_answers::KEPT_US;
  EXPECT_NE(nullptr, kept.find(key(15), 15 + life));  // still within its transaction
  EXPECT_EQ(nullptr, kept.find(key(15), 16 + life));
  EXPECT_NE(nullptr, kept.find(key(16), 16 + life));
  EXPECT_EQ(9u, kept.size());
  EXPECT_EQ(nullptr, kept.find(key(24), 25 + life));
  EXPECT_EQ(0u, kept.size());
  EXPECT_EQ(0u, kept.bytes());
}

// A technology whose sends wait until it is opened: it holds the queue's worker.
struct gate {
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable &opened() {
    static std::condition_variable c;
    return c;
  }
  static bool &is_open() {
    static bool open = true;
    return open;
  }
  static void set(bool open) {
    {
      std::lock_guard<std::mutex> g(lock());
      is_open() = open;
    }
    opened().notify_all();
  }
  static int send(const cvn_msg *, const char *, const char *) {
    std::unique_lock<std::mutex> g(lock());
    opened().wait(g, [] { return is_open(); });
    return 0;
  }
};
const cvn_msg_tech gate_tech = {"gate", gate::send};

// While the queue's worker is held, a burst of MESSAGEs far beyond the queue's bound fills it to
// the bound and no further: the rest are answered 503 at once (and so are their retransmissions),
// counted in one warning per 5 s. Every request answered 202 is delivered once the worker goes on.
TEST_F(SipTransport, MessagesBeyondTheQueueBoundAreRefused503) {
  constexpr size_t BOUND = corvane::MSG_QUEUE_NETWORK_MAX;
  constexpr size_t BURST = 2 * BOUND + 100;
  ASSERT_EQ(0, cvn_msg_tech_register(&gate_tech));
  add(CTX, "held", 1, "MessageSend", "gate:in");
  cvtest::clock_set(cvn_time_now() + 86400);  // past any warning an earlier test made
  cvtest::log_clear();
  gate::set(false);
  struct reopen {
    ~reopen() {
      gate::set(true);
      cvtest::clock_restore_real();
    }
  } reopen_at_end;
  const long live_before = cvtest::live_msgs();
  std::string hold = request("MESSAGE", phone.port(), port, "hold", "", "held");
  hold.replace(hold.find("sip:proxy@"), 10, "sip:held@");
  phone.send(port, hold);
  EXPECT_EQ("SIP/2.0 202 Accepted", status_line(phone.receive()));
  ASSERT_TRUE(cvtest::wait_sent(1, WAIT_MS));  // the worker is in the gate

  size_t accepted = 0, refused = 0;
  std::string refused_request, refused_answer;
  for (size_t i = 0; i < BURST; ++i) {
    const std::string req = request("MESSAGE", phone.port(), port, "burst-" + std::to_string(i), "", "b");
    phone.send(port, req);
    const std::string answer = phone.receive();
    const std::string status = status_line(answer);
    if (status == "SIP/2.0 202 Accepted") {
      ++accepted;
    } else {
      ASSERT_EQ("SIP/2.0 503 Service Unavailable", status) << i;
      if (refused++ == 0) refused_request = req, refused_answer = answer;
    }
  }
  EXPECT_EQ(BOUND, accepted);
  EXPECT_EQ(BURST - BOUND, refused);
  EXPECT_EQ(BOUND, corvane::msg_queue_length());
  EXPECT_LE(cvtest::live_msgs() - live_before, static_cast<long>(BOUND) + 1);
  // The 503 copies what the 202 would have: only its status line differs.
  EXPECT_EQ(std::string::npos, refused_answer.find("Accepted"));
  EXPECT_NE(std::string::npos, refused_answer.find("\r\nCall-ID: burst-" + std::to_string(BOUND) + "\r\n"));
  phone.send(port, refused_request);
  EXPECT_EQ(refused_answer, phone.receive());
  const std::string warned =
      "The message queue holds " + std::to_string(BOUND) + " messages; a message from the network was refused (";
  EXPECT_EQ(1u, cvtest::log_find_containing(CVN_LOG_WARNING, warned).size());
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, warned + "1 refused in all).\n"));
  cvtest::clock_advance(5);
  phone.send(port, request("MESSAGE", phone.port(), port, "late", "", "b"));
  EXPECT_EQ("SIP/2.0 503 Service Unavailable", status_line(phone.receive()));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, warned + std::to_string(refused + 1) + " refused in all).\n"));

  gate::set(true);
  ASSERT_TRUE(cvtest::wait_sent(BOUND + 1, WAIT_MS));
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  EXPECT_EQ(BOUND + 1, cvtest::sent_msgs().size());
  phone.send(port, request("MESSAGE", phone.port(), port, "after", "", "b"));
  EXPECT_EQ("SIP/2.0 202 Accepted", status_line(phone.receive()));
  cvn_msg_tech_unregister(&gate_tech);
}

TEST_F(SipTransport, OtherMethodsAreAnswered) {
  const std::pair<const char *, const char *> cases[] = {
      {"OPTIONS", "SIP/2.0 200 OK"},
      {"INVITE", "SIP/2.0 405 Method Not Allowed"},
      {"INFO", "SIP/2.0 415 Unsupported Media Type"},  // keys come as application/dtmf-relay only
      {"FROB", "SIP/2.0 501 Not Implemented"},
  };
  for (const auto &[method, status] : cases) {
    phone.send(port, request(method, phone.port(), port, std::string("m-") + method, "", ""));
    EXPECT_EQ(status, status_line(phone.receive())) << method;
  }
  phone.send(port, "not sip at all\r\n\r\n");
  phone.send(port, request("OPTIONS", phone.port(), port, "after", "", ""));
  EXPECT_EQ("SIP/2.0 200 OK", status_line(phone.receive()));  // the garbage got no answer
  EXPECT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  EXPECT_TRUE(cvtest::sent_msgs().empty());
}

std::string many_headers(size_t count) {
  std::string h;
  for (size_t i = 0; i < count; ++i) h += "F" + std::to_string(i) + ": v\r\n";
  return h;
}

// Requests the receiver must refuse without reading them whole, or whose start line or length
// it cannot honour; none of them reaches the dialplan, and an honest request next to them does.
TEST_F(SipTransport, MalformedAndOversizedRequestsAreRefused) {
  std::string cut_short = request("MESSAGE", phone.port(), port, "short", "", "hello");
  cut_short.replace(cut_short.find("Content-Length: 5"), 17, "Content-Length: 50");
  std::string no_body = request("MESSAGE", phone.port(), port, "nobody", "", "");
  no_body.replace(no_body.find("Content-Length: 0"), 17, "Content-Length: 50");
  std::string future = request("MESSAGE", phone.port(), port, "future", "", "hello");
  future.replace(future.find("SIP/2.0\r\n"), 7, "SIP/9.9");
  const struct {
    const char *what;
    std::string text;
    const char *status;
  } cases[] = {
      {"5000 headers", request("MESSAGE", phone.port(), port, "flood", many_headers(5000), "x"),
       "SIP/2.0 400 Bad Request"},
      {"one 20000-byte header",
       request("MESSAGE", phone.port(), port, "wide", "X-Wide: " + std::string(20000, 'w') + "\r\n", "x"),
       "SIP/2.0 400 Bad Request"},
      {"Content-Length beyond the body", cut_short, "SIP/2.0 400 Bad Request"},
      {"Content-Length without a body", no_body, "SIP/2.0 400 Bad Request"},
      {"SIP version 9.9", future, "SIP/2.0 505 Version Not Supported"},
      {"Contact <>", request("MESSAGE", phone.port(), port, "contact-1", "Contact: <>\r\n", "x"),
       "SIP/2.0 400 Bad Request"},
      {"Contact <sip:>", request("MESSAGE", phone.port(), port, "contact-2", "Contact: <sip:>\r\n", "x"),
       "SIP/2.0 400 Bad Request"},
      {"Contact x", request("MESSAGE", phone.port(), port, "contact-3", "Contact: x\r\n", "x"),
       "SIP/2.0 400 Bad Request"},
  };
  for (const auto &c : cases) {
    auto start = std::chrono::steady_clock::now();
    phone.send(port, c.text);
    std::string resp = phone.receive();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(c.status, status_line(resp)) << c.what << "\n" << resp;
    EXPECT_NE(std::string::npos, resp.find("Call-ID: ")) << c.what;
    printf("%s: answered in %lld us\n", c.what, static_cast<long long>(took.count()));
  }
  std::string within = request("MESSAGE", phone.port(), port, "within", many_headers(100), "ok");
  phone.send(port, within);
  EXPECT_EQ("SIP/2.0 202 Accepted", status_line(phone.receive()));
  ASSERT_TRUE(cvtest::wait_sent(1, WAIT_MS));
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("ok", sent[0].body);
  EXPECT_EQ("v", sent[0].var("f99"));
  // A refused request went nowhere else: only the honest one reached the dialplan.
  EXPECT_EQ(1u, cvtest::queued_msgs().size());
  EXPECT_TRUE(cvtest::log_find_containing(-1, "No dialplan for message").empty());
  EXPECT_EQ(
      2u,
      cvtest::log_find_containing(CVN_LOG_NOTICE, "more than 128 headers or 16384 header bytes (answered 400)").size());
}

// A Request-URI user that decodes to a line break is logged escaped, on the line it belongs to.
TEST_F(SipTransport, RequestUriUserCannotForgeLogLines) {
  std::string req = request("MESSAGE", phone.port(), port, "forge", "", "x");
  req.replace(req.find("sip:proxy@"), 10, "sip:nobody%0d%0a%5b2026%5d%20ERROR@");
  phone.send(port, req);
  EXPECT_EQ("SIP/2.0 202 Accepted", status_line(phone.receive()));
  const std::string escaped = "No dialplan for message to extension 'nobody\\r\\n[2026] ERROR' in context 'sip_ctx'.\n";
  // The answer goes out before the message is routed: poll for the routing's log line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (cvtest::log_count(CVN_LOG_WARNING, escaped) == 0 && std::chrono::steady_clock::now() < deadline)
    poll(nullptr, 0, 1);
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, escaped));
}

// The receive buffer is sized for bursts and its grant logged; a burst of requests sent faster
// than they are answered is counted for what the kernel dropped.
TEST_F(SipTransport, ReceiveBufferIsSizedForBurstsAndReported) {
  cvtest::sip_stop();
  cvtest::log_clear();
  ASSERT_EQ(0, cvtest::sip_start());
  port = cvtest::sip_port();
  auto lines =
      cvtest::log_find_containing(CVN_LOG_NOTICE, "SIP receive buffer: asked for 8388608 bytes, the kernel granted ");
  EXPECT_EQ(1u, lines.size());
  const long granted = lines.empty() ? 0 : strtol(lines[0].text.c_str() + lines[0].text.rfind(' '), nullptr, 10);
  printf("receive buffer granted: %ld bytes\n", granted);
  // What an unprivileged host may have: the system's limit, when it is below the ask.
  long limit = 8 << 20;
  if (geteuid() != 0) {
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    limit = std::min(limit, 8L << 20);
  }
  EXPECT_GE(granted, limit);

  constexpr int BURST = 5000;
  int buf = 16 << 20;
  setsockopt(phone.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  for (int i = 0; i < BURST; ++i)
    phone.send(port, request("OPTIONS", phone.port(), port, "b" + std::to_string(i), "", ""));
  int answered = 0;
  while (!phone.receive(500).empty()) ++answered;
  printf("burst of %d requests: %d answered, %d lost\n", BURST, answered, BURST - answered);
  if (granted >= (8L << 20)) {
    EXPECT_EQ(BURST, answered);  // the whole burst fits in the buffer
  }
}

// Senders that make up From users are remembered only up to the learned-peer bound, the one
// heard from longest ago forgotten first; configured peers are never forgotten.
TEST(SipPeers, LearnedPeersAreBoundedAndConfiguredOnesStay) {
  temp_dir dir;
  std::ofstream(dir.path + "/sip.conf") << "[general]\n[desk]\nhost=127.0.0.1\nport=5070\n";
  cvtest::set_config_dir(dir.path);
  cvn_config *cfg = cvn_config_load2("sip.conf", "sip_peers_test", 0);
  ASSERT_NE(nullptr, cfg);
  corvane::sip_peers_configure(cfg);
  cvn_config_destroy(cfg);
  const std::string agent(1024, 'a');
  constexpr int SENDERS = 10000;
  for (int i = 0; i < SENDERS; ++i) {
    corvane::sip_peer_learn("sender-" + std::to_string(i), "127.0.0.1:6000", agent);
    if (i == 100) corvane::sip_peer_learn("desk", "127.0.0.1:5070", "Desk 1");        // configured: not counted
    if (i % 1000 == 0) corvane::sip_peer_learn("sender-1", "127.0.0.1:6002", agent);  // heard again: kept
  }
  printf("%d senders heard: %zu peers kept\n", SENDERS, corvane::sip_peers_count());
  EXPECT_EQ(corvane::SIP_PEERS_LEARNED_MAX + 1, corvane::sip_peers_count());
  corvane::sip_peer p;
  EXPECT_TRUE(corvane::sip_peer_find("desk", &p));
  EXPECT_EQ("Desk 1", p.useragent);
  EXPECT_TRUE(corvane::sip_peer_find("sender-1", &p));
  EXPECT_TRUE(corvane::sip_peer_find("sender-" + std::to_string(SENDERS - 1), &p));
  EXPECT_FALSE(corvane::sip_peer_find("sender-2", &p));
  corvane::sip_peers_clear();
}

void configure_peers(const std::string &dir, const std::string &sections) {
  std::ofstream(dir + "/sip.conf") << "[general]\n" << sections;
  cvtest::set_config_dir(dir);
  cvn_config *cfg = cvn_config_load2("sip.conf", "sip_peers_test", 0);
  ASSERT_NE(nullptr, cfg);
  corvane::sip_peers_configure(cfg);
  cvn_config_destroy(cfg);
}

// A section's address is the peer's whatever requests claim it; its User-Agent is heard from that
// address and port only. A section whose address cannot be used is logged and claimed by no
// request; `host = dynamic` and names without a section are learned; a reload that drops a
// section lets its name be learned.
TEST(SipPeers, ConfiguredAddressesHoldAndTheRestIsLearned) {
  temp_dir dir;
  cvtest::log_clear();
  corvane::sip_peer_learn("named", "127.0.0.1:6001", "heard before its section was read");
  configure_peers(dir.path,
                  "[desk]\nhost=127.0.0.1\nport=5070\n[roam]\nhost=dynamic\n[named]\nhost=not-an-address\n"
                  "[wide]\nhost=127.0.0.1\nport=70000\n");
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING,
                                  "SIP peer 'named' of sip.conf: host 'not-an-address' is not a "
                                  "numeric address; nothing is sent to it.\n"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING,
                                  "SIP peer 'wide' of sip.conf: port '70000' is not valid; nothing is sent to it.\n"));
  const struct {
    const char *name, *source, *agent;
  } heard[] = {{"desk", "127.0.0.1:5070", "Desk 1"},
               {"DESK", "127.0.0.1:6001", "Moravi Evil 9.9"},
               {"desk", "127.0.0.2:5070", "Moravi Evil 9.9"},
               {"named", "127.0.0.1:6001", "x"},
               {"wide", "127.0.0.1:6001", "x"},
               {"roam", "127.0.0.1:6003", "Roam 1"},
               {"walk-in", "[::1]:6004", "Walk 1"}};
  for (const auto &h : heard) corvane::sip_peer_learn(h.name, h.source, h.agent);
  const struct {
    const char *name;
    bool known;
    const char *host;
    int port;
    const char *agent;
  } expected[] = {{"desk", true, "127.0.0.1", 5070, "Desk 1"},
                  {"named", false, "", 0, ""},
                  {"wide", false, "", 0, ""},
                  {"roam", true, "127.0.0.1", 6003, "Roam 1"},
                  {"walk-in", true, "::1", 6004, "Walk 1"}};
  for (const auto &e : expected) {
    corvane::sip_peer p;
    ASSERT_EQ(e.known, corvane::sip_peer_find(e.name, &p)) << e.name;
    if (!e.known) continue;
    EXPECT_EQ(e.host, p.host) << e.name;
    EXPECT_EQ(e.port, p.port) << e.name;
    EXPECT_EQ(e.agent, p.useragent) << e.name;
  }

  configure_peers(dir.path, "[roam]\nhost=dynamic\n");
  corvane::sip_peer p;
  EXPECT_FALSE(corvane::sip_peer_find("desk", &p));
  corvane::sip_peer_learn("desk", "127.0.0.1:6001", "Desk 2");
  ASSERT_TRUE(corvane::sip_peer_find("desk", &p));
  EXPECT_EQ(6001, p.port);
  ASSERT_TRUE(corvane::sip_peer_find("roam", &p));
  EXPECT_EQ(6003, p.port);  // kept through the reload
  corvane::sip_peers_clear();
}

TEST_F(SipTransport, SendWritesOutboundVariablesAsHeaders) {
  cvn_msg *m = cvn_msg_alloc();
  cvn_msg_set_body(m, "%s", "reply body");
  cvn_msg_set_var_outbound(m, "X-Moravi-AppServer-ID", "9");
  cvn_msg_set_var_outbound(m, "X-Evil", "a\r\nVia: injected");
  cvn_msg_set_var(m, "X-Inbound-Only", "1");
  std::string to = "sip:phone@127.0.0.1:" + std::to_string(phone.port());
  cvtest::log_clear();
  ASSERT_EQ(0, cvn_msg_send(m, to.c_str(), "proxy"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING,
                                  "Header 'X-Evil' not sent: its name or value cannot be written in SIP.\n"));
  std::string got = phone.receive();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("MESSAGE " + to + " SIP/2.0", status_line(got));
  EXPECT_NE(std::string::npos, got.find("\r\nX-Moravi-AppServer-ID: 9\r\n"));
  EXPECT_NE(std::string::npos, got.find("\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_NE(std::string::npos, got.find("<sip:proxy@127.0.0.1:" + std::to_string(port) + ">"));
  EXPECT_EQ(std::string::npos, got.find("X-Evil"));
  EXPECT_EQ(std::string::npos, got.find("injected"));
  EXPECT_EQ(std::string::npos, got.find("X-Inbound-Only"));
  EXPECT_EQ("reply body", got.substr(got.find("\r\n\r\n") + 4));
  // The phone's answer is absorbed: nothing is delivered and no answer comes back.
  std::string head = got.substr(got.find("Via:"), got.find("Content-Type:") - got.find("Via:"));
  std::string answer = "SIP/2.0 202 Accepted\r\n" + head + "Content-Length: 0\r\n\r\n";
  phone.send(port, answer);
  // The same answer in compact header forms is a response too.
  std::string compact = answer;
  for (const auto &[full, letter] : {std::pair{"Via:", "v:"}, {"From:", "f:"}, {"To:", "t:"}, {"Call-ID:", "i:"}})
    compact.replace(compact.find(full), strlen(full), letter);
  phone.send(port, compact);
  phone.send(port, request("OPTIONS", phone.port(), port, "after2", "", ""));
  EXPECT_EQ("SIP/2.0 200 OK", status_line(phone.receive()));
  EXPECT_EQ(1u, cvtest::sent_msgs().size());
  EXPECT_TRUE(cvtest::log_find_containing(-1, "not a SIP message").empty());
}

TEST_F(SipTransport, SendToAHostNameIsRefused) {
  EXPECT_EQ(-1, cvn_msg_send(cvn_msg_alloc(), "sip:phone@example.invalid", nullptr));
}

// Sends on other threads while the transport stops and starts again never write to a socket
// that is closed (or that a new one reuses): a send either goes out on the socket in place or
// finds the transport stopped.
TEST_F(SipTransport, SendsAreOrderedWithStop) {
  std::atomic<bool> done{false};
  const std::string to = "sip:phone@127.0.0.1:" + std::to_string(phone.port());
  cvtest::log_clear();
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; t++) {
    senders.emplace_back([&] {
      while (!done.load()) {
        cvn_msg *m = cvn_msg_alloc();
        cvn_msg_set_body(m, "%s", "x");
        cvn_msg_send(m, to.c_str(), "proxy");
      }
    });
  }
  for (int i = 0; i < 10; i++) {
    cvtest::sip_stop();
    ASSERT_EQ(0, cvtest::sip_start());
  }
  done = true;
  for (std::thread &th : senders) th.join();
  EXPECT_TRUE(cvtest::log_find_containing(CVN_LOG_WARNING, "Unable to send a SIP datagram").empty());
}

}  // namespace
