// The SIP transport: one UDP socket where sip.conf [general] says, a receive thread that answers
// requests and hands each MESSAGE (once, however often it is retransmitted) to the dialplan, and
// the message technology "sip" that sends messages out as MESSAGE requests.
#include <osipparser2/osip_uri.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/netsock.h"
#include "channel_internal.h"
#include "bound_socket.h"
#include "host_hooks.h"
#include "host_services.h"
#include "msg_internal.h"
#include "sip_answers.h"
#include "sip_internal.h"
#include "sip_peers.h"

namespace {

constexpr const char SIP_CONF[] = "sip.conf";
constexpr const char DEFAULT_BINDADDR[] = "127.0.0.1";
constexpr int DEFAULT_BINDPORT = 5060;
constexpr const char DEFAULT_CONTEXT[] = "default";
constexpr const char DEFAULT_FROM_USER[] = "corvane";
constexpr const char RECVADDR_VAR[] = "SIP_RECVADDR";
constexpr size_t DATAGRAM_MAX = 65535;
// The receive buffer asked for: bursts of thousands of phones' requests wait in it while the
// receiver works. The kernel may grant less (or, as Linux does, report twice what it keeps).
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
constexpr const char RECEIVE_BUFFER_TEXT[] = "SIP receive buffer: asked for %d bytes, the kernel granted %d.\n";
constexpr const char OVERSIZED_TEXT[] =
    "Refused a SIP request from %s: more than %zu headers or %zu header bytes (%s).\n";
constexpr const char NOT_RUNNING_TEXT[] = "The SIP transport is not running; message to '%s' not sent.\n";

// Headers the transport writes itself; variables of these names are not copied into a request.
constexpr const char *own_headers[] = {"Via",          "From",           "To",        "Call-ID", "CSeq",
                                       "Max-Forwards", "Content-Length", RECVADDR_VAR};

struct transport {
  // Guards the context. Nothing is sent under it, so the receiver, which reads the context for
  // every MESSAGE, never waits for a send.
  std::mutex lock;
  std::string context = DEFAULT_CONTEXT;
  // Guards what follows: held shared by every send across its write to sock, and exclusively by
  // start and stop while they set or close it, so no send reaches a closed (or reused) socket and
  // sends never wait for each other. The receiver answers on the socket it was started with and
  // takes neither lock to do so.
  std::shared_mutex sock_lock;
  int sock = -1;
  std::string bindaddr;
  int port = 0;
  corvane::socket_server receiver;
};

// What the receive thread alone uses: its buffer and the answers it sent, for retransmissions.
// It lives in the thread's callback and goes with it at stop.
struct receiver_state {
  std::vector<char> buf = std::vector<char>(DATAGRAM_MAX + 1);
  corvane::sip_answers answered;  // by dedupe key
};

transport &tp() {
  static transport *t = new transport;  // never destroyed: the receiver may outlive static teardown
  return *t;
}

// handle_datagram calls this with the transport's lock held, so an observer must not call anything
// that takes that lock, such as sip_transport_port; the mutex is not recursive.
void show_sent(const std::string &text) {
  if (corvane::sip_sent_observer_fn observer = corvane::hooked_sip_sent_observer()) observer(text);
}

void send_to(int sock, const cvn_sockaddr &to, const std::string &text) {
  if (sendto(sock, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to.ss), to.len) < 0)
    cvn_log(LOG_WARNING, "Unable to send a SIP datagram: %s\n", strerror(errno));
}

void handle_datagram(receiver_state &rs, int sock, const char *data, size_t len, const cvn_sockaddr &src) {
  char srcbuf[64];
  cvn_sockaddr_stringify(&src, srcbuf, sizeof(srcbuf));
  corvane::sip_parsed p;
  if (!corvane::sip_parse_datagram(data, len, srcbuf, &p)) {
    cvn_log(LOG_NOTICE, "Dropped a datagram from %s that is not a SIP message.\n", srcbuf);
    return;
  }
  if (p.oversized)
    cvn_log(LOG_NOTICE, OVERSIZED_TEXT, srcbuf, corvane::SIP_HEADERS_MAX, corvane::SIP_HEADER_BYTES_MAX,
            p.response.empty() ? "dropped" : "answered 400");
  if (!p.is_request || p.response.empty()) return;  // responses to our requests are absorbed
  // A refused request is answered and goes nowhere else: it teaches no peer and reaches no
  // dialplan.
  if (!p.refused && !p.from_user.empty()) corvane::sip_peer_learn(p.from_user, srcbuf, p.user_agent);
  if (!p.dedupe_key.empty()) {
    const int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (const std::string *sent = rs.answered.find(p.dedupe_key, now_us)) {
      p.response = *sent;
    } else {
      // Keys go to the calls of the sender's address once, however often the request comes.
      if (p.dtmf && corvane::channel_queue_keys_from(srcbuf, p.dtmf_keys) == 0) p.response = p.response_no_call;
      // A MESSAGE is queued before it is answered, so that one the host cannot take is told so.
      if (!p.refused && p.method == "MESSAGE" && corvane::sip_deliver_incoming(p.incoming) != 0)
        p.response = corvane::sip_response_with_status(p.response, corvane::SIP_STATUS_UNAVAILABLE);
      rs.answered.remember(p.dedupe_key, p.response, now_us);
    }
  }
  show_sent(p.response);
  send_to(sock, src, p.response);
}

// Asks for RECEIVE_BUFFER_BYTES, above the system's limit where the host may, and logs the grant.
void size_receive_buffer(int sock) {
  int want = RECEIVE_BUFFER_BYTES;
  // SO_RCVBUFFORCE needs a privilege on Linux; without it the plain option is tried, which the
  // system's limit caps.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int granted = 0;
  socklen_t len = sizeof granted;
  getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  cvn_log(LOG_NOTICE, RECEIVE_BUFFER_TEXT, want, granted);
}

// Reads one datagram off the socket and handles it.
void receive_one(receiver_state &rs, int sock) {
  cvn_sockaddr src;
  memset(&src, 0, sizeof(src));
  src.len = sizeof(src.ss);
  ssize_t n = recvfrom(sock, rs.buf.data(), DATAGRAM_MAX, 0, reinterpret_cast<sockaddr *>(&src.ss), &src.len);
  if (n <= 0) return;
  handle_datagram(rs, sock, rs.buf.data(), static_cast<size_t>(n), src);
}

// ---- the "sip" message technology ----
int sip_msg_send(const cvn_msg *msg, const char *to, const char *from) {
  transport &t = tp();
  bool running;
  corvane::sip_outgoing out;
  {
    std::shared_lock<std::shared_mutex> g(t.sock_lock);
    running = t.sock >= 0;
    out.local_host = t.bindaddr;
    out.local_port = t.port;
  }
  if (!running) {
    cvn_log(LOG_WARNING, NOT_RUNNING_TEXT, to);
    return -1;
  }
  osip_uri_t *uri = nullptr;
  if (osip_uri_init(&uri) != 0) return -1;
  std::unique_ptr<osip_uri_t, void (*)(osip_uri_t *)> hold(uri, osip_uri_free);
  if (osip_uri_parse(uri, to) != 0 || !uri->host) {
    cvn_log(LOG_WARNING, "Cannot send a message to '%s': not a SIP URI.\n", to);
    return -1;
  }
  std::string host = uri->host;
  std::string port = uri->port && *uri->port ? uri->port : std::to_string(DEFAULT_BINDPORT);
  std::string request_uri = to;
  // "sip:<peer>" names a peer: it goes to the peer's address.
  corvane::sip_peer peer;
  if (!uri->username && !uri->port && corvane::sip_peer_find(host, &peer)) {
    host = peer.host;
    port = std::to_string(peer.port);
    std::string at = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    request_uri = "sip:" + peer.name + "@" + at + ":" + port;
  }
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  target += ":" + port;
  cvn_sockaddr dest;
  if (!cvn_sockaddr_parse(&dest, target.c_str(), PARSE_PORT_REQUIRE)) {
    cvn_log(LOG_WARNING, "Cannot send a message to '%s': the host is not a numeric address.\n", to);
    return -1;
  }
  out.request_uri = request_uri;
  std::string sender = from && *from ? from : DEFAULT_FROM_USER;
  std::string local = out.local_host.find(':') != std::string::npos ? "[" + out.local_host + "]" : out.local_host;
  out.from_uri = sender.find(':') != std::string::npos
                     ? sender
                     : "sip:" + sender + "@" + local + ":" + std::to_string(out.local_port);
  cvn_msg_var_iterator *it = cvn_msg_var_iterator_init(msg);
  const char *name = nullptr;
  const char *value = nullptr;
  while (it && cvn_msg_var_iterator_next_outbound(it, &name, &value)) {
    bool own = false;
    for (const char *h : own_headers)
      if (strcasecmp(h, name) == 0) own = true;
    if (own) continue;
    if (!corvane::sip_header_safe(name, value)) {
      cvn_log(LOG_WARNING, "Header '%s' not sent: its name or value cannot be written in SIP.\n", name);
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  cvn_msg_var_iterator_destroy(it);
  const char *body = cvn_msg_get_body(msg);
  out.body = body ? body : "";
  std::string text = corvane::sip_build_message(out);
  if (text.empty()) {
    cvn_log(LOG_WARNING, "Cannot build a SIP MESSAGE to '%s'.\n", to);
    return -1;
  }
  show_sent(text);
  {
    std::shared_lock<std::shared_mutex> g(t.sock_lock);
    if (t.sock >= 0) {
      send_to(t.sock, dest, text);
      return 0;
    }
  }
  cvn_log(LOG_WARNING, NOT_RUNNING_TEXT, to);
  return -1;
}

// Registration passes a pointer to this object, so it has static storage.
const cvn_msg_tech sip_tech = {"sip", sip_msg_send};

int service_start(const corvane::host_paths &) { return corvane::sip_transport_start_from_config(); }

// Applies a changed context and changed peers to the running transport. The bind address and port
// are not read again, so changing them takes a new start. A file that is absent or invalid leaves
// the current settings in place.
int service_reload(void) {
  cvn_config *cfg = cvn_config_load2(SIP_CONF, "sip_transport", 0);
  if (!cfg || cfg == CONFIG_STATUS_FILEINVALID) return 0;
  const char *context = cvn_variable_retrieve(cfg, "general", "context");
  {
    transport &t = tp();
    std::lock_guard<std::mutex> g(t.lock);
    t.context = context && *context ? context : DEFAULT_CONTEXT;
  }
  corvane::sip_peers_configure(cfg);
  cvn_config_destroy(cfg);
  return 0;
}

}  // namespace

namespace corvane {

int sip_deliver_incoming(const sip_incoming &in) {
  cvn_msg *msg = cvn_msg_alloc();
  if (!msg) return -1;
  std::string context = in.context.empty() ? sip_transport_context() : in.context;
  int res = 0;
  res |= cvn_msg_set_context(msg, "%s", context.c_str());
  res |= cvn_msg_set_exten(msg, "%s", in.ruri_user.c_str());
  if (!in.to.empty()) res |= cvn_msg_set_to(msg, "%s", in.to.c_str());
  if (!in.from.empty()) res |= cvn_msg_set_from(msg, "%s", in.from.c_str());
  if (!in.body.empty()) res |= cvn_msg_set_body(msg, "%s", in.body.c_str());
  for (const auto &[name, value] : in.headers)
    if (!cvn_msg_get_var(msg, name.c_str())) res |= cvn_msg_set_var(msg, name.c_str(), value.c_str());
  res |= cvn_msg_set_var(msg, RECVADDR_VAR, in.source.c_str());
  if (res != 0) {
    cvn_msg_destroy(msg);
    return -1;
  }
  return msg_queue_from_network(msg);
}

int sip_transport_start_from_config(void) {
  cvn_config *cfg = cvn_config_load2(SIP_CONF, "sip_transport", 0);
  if (!cfg) {
    cvn_log(LOG_ERROR,
            "%s is missing from the configuration directory; the SIP transport stays off and no phone "
            "can reach the host.\n",
            SIP_CONF);
    return 0;
  }
  if (cfg == CONFIG_STATUS_FILEINVALID) {
    cvn_log(LOG_WARNING, "%s is not valid; the SIP transport stays off.\n", SIP_CONF);
    return 0;
  }
  const char *addr = cvn_variable_retrieve(cfg, "general", "bindaddr");
  const char *port = cvn_variable_retrieve(cfg, "general", "bindport");
  const char *context = cvn_variable_retrieve(cfg, "general", "context");
  std::string bindaddr = addr && *addr ? addr : DEFAULT_BINDADDR;
  int bindport = DEFAULT_BINDPORT;
  if (port && *port) {
    char *end = nullptr;
    long p = strtol(port, &end, 10);
    if (*end || p < 0 || p > 65535) {
      cvn_log(LOG_WARNING, "Invalid bindport '%s' in %s.\n", port, SIP_CONF);
      cvn_config_destroy(cfg);
      return -1;
    }
    bindport = static_cast<int>(p);
  }
  std::string ctx = context && *context ? context : DEFAULT_CONTEXT;
  corvane::sip_peers_configure(cfg);
  cvn_config_destroy(cfg);
  return sip_transport_start(bindaddr, bindport, ctx);
}

int sip_transport_start(const std::string &bindaddr, int bindport, const std::string &context) {
  sip_transport_stop();
  corvane::bound_socket opened = corvane::bound_socket_open(bindaddr, bindport, SOCK_DGRAM);
  if (opened.failure == corvane::bind_failure::address) {
    cvn_log(LOG_ERROR, "Invalid SIP bind address '%s'.\n", bindaddr.c_str());
    return -1;
  }
  if (opened.failure == corvane::bind_failure::bind) {
    cvn_log(LOG_ERROR, "Unable to bind the SIP transport to %s:%d: %s\n", bindaddr.c_str(), bindport,
            strerror(opened.error));
    return -1;
  }
  int sock = opened.fd;
  size_receive_buffer(sock);
  transport &t = tp();
  {
    // Set before the receiver starts, which routes what it hears to the context.
    std::lock_guard<std::mutex> g(t.lock);
    t.context = context;
  }
  {
    std::unique_lock<std::shared_mutex> g(t.sock_lock);
    auto receive = [rs = std::make_shared<receiver_state>()](int s) { receive_one(*rs, s); };
    if (!t.receiver.start(sock, receive)) {
      close(sock);
      return -1;
    }
    t.sock = sock;
    t.bindaddr = bindaddr;
    t.port = opened.port;
  }
  if (cvn_msg_tech_register(&sip_tech) != 0) {
    sip_transport_stop();
    return -1;
  }
  cvn_log(LOG_NOTICE, "SIP transport listening on %s:%d (context '%s').\n", bindaddr.c_str(), opened.port,
          context.c_str());
  return 0;
}

void sip_transport_stop(void) {
  transport &t = tp();
  corvane::socket_server receiver;
  {
    std::unique_lock<std::shared_mutex> g(t.sock_lock);
    if (t.sock < 0) return;
    receiver = std::move(t.receiver);
  }
  cvn_msg_tech_unregister(&sip_tech);
  receiver.stop("Unable to wake the SIP receiver.\n");
  std::unique_lock<std::shared_mutex> g(t.sock_lock);
  close(t.sock);
  t.sock = -1;
  t.port = 0;
}

int sip_transport_send_to_peer(const std::string &peer_name, sip_outgoing out) {
  sip_peer peer;
  if (!sip_peer_find(peer_name, &peer)) return -1;
  transport &t = tp();
  {
    std::shared_lock<std::shared_mutex> g(t.sock_lock);
    if (t.sock < 0) return -1;
    out.local_host = t.bindaddr;
    out.local_port = t.port;
  }
  const std::string host = peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host;
  const std::string target = host + ":" + std::to_string(peer.port);
  cvn_sockaddr dest;
  if (!cvn_sockaddr_parse(&dest, target.c_str(), PARSE_PORT_REQUIRE)) return -1;
  const std::string local = out.local_host.find(':') != std::string::npos ? "[" + out.local_host + "]" : out.local_host;
  out.request_uri = "sip:" + peer.name + "@" + target;
  out.from_uri = std::string("sip:") + DEFAULT_FROM_USER + "@" + local + ":" + std::to_string(out.local_port);
  for (const auto &[name, value] : out.headers)
    if (!sip_header_safe(name, value)) return -1;
  const std::string text = sip_build_message(out);
  if (text.empty()) return -1;
  show_sent(text);
  std::shared_lock<std::shared_mutex> g(t.sock_lock);
  if (t.sock < 0) return -1;
  send_to(t.sock, dest, text);
  return 0;
}

int sip_transport_port(void) {
  transport &t = tp();
  std::shared_lock<std::shared_mutex> g(t.sock_lock);
  return t.port;
}

std::string sip_transport_context(void) {
  transport &t = tp();
  std::lock_guard<std::mutex> g(t.lock);
  return t.context;
}

}  // namespace corvane

CORVANE_HOST_SERVICE(sip_transport_service, "sip_transport", 40, service_start, corvane::sip_transport_stop,
                     service_reload);
