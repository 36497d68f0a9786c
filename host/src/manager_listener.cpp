// The manager listener: a TCP socket where manager.conf says, one thread per client session.
// A session must log in before anything but Login and Logoff is run; its answers and the events
// it may read are queued and written by its own thread, so a client that reads slowly (or not at
// all) holds up nobody but itself, and one whose queue outgrows a bound is closed.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/netsock.h"
#include "corvane/utils.h"
#include "bound_socket.h"
#include "host_services.h"
#include "manager_admission.h"
#include "manager_internal.h"
#include "manager_texts.h"

#ifndef CORVANE_VERSION
// A build that sets no version greets its clients with "Corvane Manager/0.0.0".
#define CORVANE_VERSION "0.0.0"
#endif

namespace {

using namespace corvane;
using clock_type = std::chrono::steady_clock;

constexpr const char MANAGER_CONF[] = "manager.conf";
constexpr const char DEFAULT_BINDADDR[] = "127.0.0.1";
constexpr int DEFAULT_PORT = 5038;
constexpr int MAX_LOGIN_FAILURES = 3;
// A failed login is answered after this delay, which slows guessing on one connection.
constexpr auto LOGIN_FAILURE_DELAY = std::chrono::milliseconds(500);
// A connection that has not logged in by then is closed, so silent ones do not pile up.
constexpr auto LOGIN_DEADLINE = std::chrono::seconds(30);
// Output queued for one client beyond this closes it.
constexpr size_t MAX_QUEUED_OUTPUT = 4u << 20;

struct client final : cvn_mansession {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string peer;
  std::string user;                  // the name it logged in as; used by its own thread only
  manager_admission::ticket ticket;  // its slot; taken before its thread starts, then used by it only
  std::thread thread;
  // Set as the session's last step. It is atomic because reap() reads it without taking this
  // client's lock.
  std::atomic<bool> done{false};

  std::mutex lock;  // guards everything below
  std::string out;
  // Once set it stays set: later output is dropped and the session ends on its next pass.
  bool overflow = false;
  bool logged_in = false;
  unsigned int read_perm = 0;

  // The checks for -1 matter for a client dropped before its pipe was made.
  ~client() override {
    if (fd >= 0) close(fd);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }
  // The pipe does not block, so a full one loses this byte. That does no harm, as a full pipe
  // already wakes the reader.
  void poke() {
    char c = 1;
    ssize_t ignored = write(wake[1], &c, 1);
    (void)ignored;
  }
  // May be called from any thread that does not hold this client's lock. The text goes into the
  // queue before the poke, so a woken session finds it there.
  void enqueue(const std::string &text) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (overflow) return;
      // The bound is 4194304 bytes: with 4194000 queued, a block of 500 would make 4194500, so the
      // queue is emptied and the client given up. A block is queued whole or not at all.
      if (out.size() + text.size() > MAX_QUEUED_OUTPUT) {
        overflow = true;
        out.clear();
      } else {
        out += text;
      }
    }
    poke();
  }
  void write_block(int, const std::string &, const std::string &block) override { enqueue(block); }
};

struct listener {
  manager_admission admission;  // has its own lock
  std::mutex lock;              // guards everything below
  int sock = -1;
  int port = 0;
  bool stopping = false;
  corvane::socket_server acceptor;
  std::vector<manager_user> users;
  std::list<std::shared_ptr<client>> clients;
};

listener &lst() {
  static listener *l = new listener;  // never destroyed: sessions may outlive static teardown
  return *l;
}

// Takes the listener's lock, which is not recursive, so a caller must not hold it already.
bool stopping_now() {
  listener &l = lst();
  std::lock_guard<std::mutex> g(l.lock);
  return l.stopping;
}

// Compares two secrets in time that depends on neither: their digests are compared whole.
bool secret_matches(const std::string &given, const std::string &expected) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int alen = 0, blen = 0;
  // A digest that cannot be computed counts as no match.
  if (!EVP_Digest(given.data(), given.size(), a, &alen, EVP_sha256(), nullptr) ||
      !EVP_Digest(expected.data(), expected.size(), b, &blen, EVP_sha256(), nullptr) || alen != blen)
    return false;
  return CRYPTO_memcmp(a, b, alen) == 0;
}

// The user a Login names when its secret matches; every user's secret is compared, so the time
// taken tells nothing of which names exist.
bool authenticate(const std::string &name, const std::string &secret, manager_user *found) {
  listener &l = lst();
  std::vector<manager_user> users;
  {
    std::lock_guard<std::mutex> g(l.lock);
    // Copied so that the hashing below runs without the lock that the acceptor and every session
    // need.
    users = l.users;
  }
  bool ok = false;
  for (const manager_user &u : users) {
    bool match = secret_matches(secret, u.secret);
    // Names match without regard to case, and a user with an empty secret can never log in. If two
    // entries match, the first wins, and the loop still runs to its end.
    if (strcasecmp(u.name.c_str(), name.c_str()) == 0 && match && !u.secret.empty() && !ok) {
      *found = u;
      ok = true;
    }
  }
  return ok;
}

// Waits on the client's wake pipe for `d`; false when the host is stopping.
bool pause_for(client &c, clock_type::duration d) {
  auto until = clock_type::now() + d;
  while (!stopping_now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left <= 0) return true;
    pollfd p = {c.wake[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0) {
      char buf[64];
      ssize_t ignored = read(c.wake[0], buf, sizeof(buf));
      (void)ignored;
    }
  }
  return false;
}

// Belongs to the session's own thread and therefore needs no lock.
struct session_state {
  std::string in;
  cvn_manmsg block;
  int failures = 0;
  // Tells session_main() to read no more and to close once the queued output has been sent.
  bool close_after_flush = false;
  std::string close_reason;
};

// Ends the connection after an error answer to a client that broke the protocol's limits,
// or that may not log in now.
void refuse(client &c, session_state &st, const char *why) {
  manager_respond(&c, cvn_manmsg{}, mantext::ERROR, why);
  st.close_after_flush = true;
  st.close_reason = why;
  st.in.clear();
}

void run_block(client &c, session_state &st) {
  const std::string *action = manager_header(st.block, "Action");
  std::string name = action ? *action : std::string();
  if (strcasecmp(name.c_str(), "Login") == 0) {
    manager_admission &admission = lst().admission;
    // A source that failed too often is refused without the secret being checked.
    if (time_t wait = admission.login_refused_for(c.ticket.address(), cvn_time_now())) {
      char why[96];
      snprintf(why, sizeof why, mantext::LOGIN_BACKOFF_FMT, static_cast<long>(wait));
      return refuse(c, st, why);
    }
    const std::string *user = manager_header(st.block, "Username");
    const std::string *secret = manager_header(st.block, "Secret");
    manager_user u;
    if (user && secret && authenticate(*user, *secret, &u)) {
      if (const char *full = admission.log_in(&c.ticket)) return refuse(c, st, full);
      // The answer is queued before events may be: a client reads its login answer first.
      manager_respond(&c, st.block, mantext::SUCCESS, mantext::AUTH_ACCEPTED);
      c.write_perm = u.write_perm;
      c.user = u.name;
      {
        std::lock_guard<std::mutex> g(c.lock);
        c.logged_in = true;
        c.read_perm = u.read_perm;
      }
      cvn_log(LOG_NOTICE, mantext::LOG_LOGGED_ON, u.name.c_str(), c.peer.c_str());
      return;
    }
    cvn_log(LOG_NOTICE, mantext::LOG_LOGIN_FAILED, user ? user->c_str() : "", c.peer.c_str());
    admission.login_failed(c.ticket.address(), cvn_time_now());
    if (!pause_for(c, LOGIN_FAILURE_DELAY)) return;
    manager_respond(&c, st.block, mantext::ERROR, mantext::AUTH_FAILED);
    if (++st.failures >= MAX_LOGIN_FAILURES) {
      st.close_after_flush = true;
      st.close_reason = mantext::LOG_TOO_MANY_FAILURES;
    }
    return;
  }
  if (strcasecmp(name.c_str(), "Logoff") == 0) {
    manager_respond(&c, st.block, mantext::SUCCESS, mantext::GOODBYE);
    st.close_after_flush = true;
    return;
  }
  bool in;
  {
    std::lock_guard<std::mutex> g(c.lock);
    in = c.logged_in;
  }
  if (!in) {
    manager_respond(&c, st.block, mantext::ERROR, mantext::AUTH_REQUIRED);
    return;
  }
  manager_dispatch(&c, st.block);
}

// Consumes every complete line in st.in and leaves an unfinished one for the next read. Headers
// gather in st.block across calls, so an action may arrive in any number of pieces.
void take_input(client &c, session_state &st) {
  size_t start = 0;
  for (;;) {
    size_t nl = st.in.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(st.in.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured after the CR is removed, so 1024 characters followed by CR LF still pass.
    if (line.size() > MANAGER_MAX_LINE) return refuse(c, st, mantext::LINE_TOO_LONG);
    if (line.empty()) {
      // Blank lines between actions find no headers and are passed over.
      if (!st.block.headers.empty()) run_block(c, st);
      st.block.headers.clear();
      // Actions the client sent after a Logoff or its last failed login are discarded, not run.
      if (st.close_after_flush) {
        st.in.clear();
        return;
      }
      continue;
    }
    // Only parsed headers count towards the 64; the next line that is not blank is refused,
    // whatever it holds.
    if (st.block.headers.size() >= MANAGER_MAX_BLOCK_LINES) return refuse(c, st, mantext::TOO_MANY_LINES);
    std::pair<std::string, std::string> h;
    if (manager_parse_line(line, &h)) st.block.headers.push_back(std::move(h));
  }
  // Erased once after the loop, because each line is a view into this buffer.
  st.in.erase(0, start);
  // The one extra byte allows for a CR whose LF has not arrived yet. Without this check a client
  // sending no line end could grow the buffer without bound.
  if (st.in.size() > MANAGER_MAX_LINE + 1) refuse(c, st, mantext::LINE_TOO_LONG);
}

void session_main(std::shared_ptr<client> cp) {
  client &c = *cp;
  char greeting[64];
  snprintf(greeting, sizeof(greeting), mantext::GREETING_FMT, CORVANE_VERSION);
  c.enqueue(greeting);
  session_state st;
  auto login_deadline = clock_type::now() + LOGIN_DEADLINE;
  char buf[4096];
  while (!stopping_now()) {
    bool want_write, logged_in;
    {
      std::lock_guard<std::mutex> g(c.lock);
      if (c.overflow) {
        cvn_log(LOG_WARNING, mantext::LOG_DROPPED, c.peer.c_str(), mantext::LOG_SLOW_CLIENT);
        break;
      }
      want_write = !c.out.empty();
      logged_in = c.logged_in;
    }
    if (st.close_after_flush && !want_write) {
      if (!st.close_reason.empty()) cvn_log(LOG_NOTICE, mantext::LOG_DROPPED, c.peer.c_str(), st.close_reason.c_str());
      break;
    }
    int timeout = -1;
    if (!logged_in) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(login_deadline - clock_type::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    short events = static_cast<short>((st.close_after_flush ? 0 : POLLIN) | (want_write ? POLLOUT : 0));
    pollfd fds[2] = {{c.fd, events, 0}, {c.wake[0], POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      ssize_t ignored = read(c.wake[0], buf, sizeof(buf));
      (void)ignored;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (fds[0].revents & POLLOUT) {
      std::lock_guard<std::mutex> g(c.lock);
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) c.out.erase(0, static_cast<size_t>(n));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        st.in.append(buf, static_cast<size_t>(n));
        take_input(c, st);
      }
    }
  }
  bool was_in;
  {
    std::lock_guard<std::mutex> g(c.lock);
    was_in = c.logged_in;
    c.logged_in = false;
  }
  if (was_in) cvn_log(LOG_NOTICE, mantext::LOG_LOGGED_OFF, c.user.c_str(), c.peer.c_str());
  shutdown(c.fd, SHUT_RDWR);
  c.ticket.release();
  c.done = true;
}

// Joins the threads of sessions that have ended; with `all`, every session (the host is stopping).
void reap(bool all) {
  listener &l = lst();
  std::list<std::shared_ptr<client>> ended;
  {
    std::lock_guard<std::mutex> g(l.lock);
    for (auto it = l.clients.begin(); it != l.clients.end();) {
      if (all || (*it)->done) {
        ended.push_back(*it);
        it = l.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without the listener's lock: a session takes that lock in stopping_now(), and waiting
  // for it while holding the lock would deadlock.
  for (auto &c : ended) {
    if (all) {
      // The shutdown and the poke bring a session out of its poll, so that the join does not wait
      // on an idle client.
      shutdown(c->fd, SHUT_RDWR);
      c->poke();
    }
    if (c->thread.joinable()) c->thread.join();
  }
}

// Connections turned away since the listener started, and when that was last logged; reset before
// the acceptor starts, then used by it only.
constexpr time_t REFUSED_LOG_INTERVAL = 5;
unsigned long refused_in_all = 0;
time_t refused_logged_at = 0;

// Tells a connection that is not admitted why, then closes it: the greeting and an error answer
// are written without waiting (they fit in a fresh socket's buffer), the sending side is shut,
// and what the client already sent is read away so that the close does not reset the answer.
// At most one notice in REFUSED_LOG_INTERVAL seconds, so a flood of connections floods no log.
void turn_away(int fd, const std::string &peer, const std::string &why) {
  char text[256];
  int n = snprintf(text, sizeof text, mantext::GREETING_FMT, CORVANE_VERSION);
  n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "Response: %s\r\nMessage: %s\r\n\r\n", mantext::ERROR,
                why.c_str());
  ssize_t ignored = send(fd, text, std::min(static_cast<size_t>(n), sizeof text - 1), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  shutdown(fd, SHUT_WR);
  char drain[4096];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ++refused_in_all;
  const time_t now = cvn_time_now();
  if (refused_logged_at && now - refused_logged_at < REFUSED_LOG_INTERVAL) return;
  refused_logged_at = now;
  cvn_log(LOG_NOTICE, mantext::LOG_REFUSED, peer.c_str(), why.c_str(), refused_in_all);
}

// Accepts one connection on the listening socket and, when it is admitted, starts its session.
void accept_one(int sock) {
  reap(false);
  cvn_sockaddr from;
  memset(&from, 0, sizeof(from));
  from.len = sizeof(from.ss);
  int fd = accept4(sock, reinterpret_cast<sockaddr *>(&from.ss), &from.len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  auto c = std::make_shared<client>();
  c->fd = fd;
  char name[64];
  c->peer = cvn_sockaddr_stringify(&from, name, sizeof(name));
  listener &l = lst();
  const manager_source source = manager_source_of(from);
  const std::string why = l.admission.admit(source.address, source.loopback, cvn_time_now(), &c->ticket);
  if (!why.empty()) return turn_away(fd, c->peer, why);
  if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  std::lock_guard<std::mutex> g(l.lock);
  if (l.stopping) return;
  c->thread = std::thread(session_main, c);
  l.clients.push_back(c);
}

// Every section except [general] is a user. One without read or write settings keeps empty masks
// and so has no permissions.
std::vector<manager_user> users_of(cvn_config *cfg) {
  std::vector<manager_user> users;
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    if (strcasecmp(cat, "general") == 0) continue;
    manager_user u;
    u.name = cat;
    for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) {
      if (strcasecmp(v->name, "secret") == 0)
        u.secret = v->value;
      else if (strcasecmp(v->name, "read") == 0)
        u.read_perm = manager_parse_classes(v->value);
      else if (strcasecmp(v->name, "write") == 0)
        u.write_perm = manager_parse_classes(v->value);
    }
    users.push_back(std::move(u));
  }
  return users;
}

int service_start(const host_paths &) {
  cvn_config *cfg = cvn_config_load2(MANAGER_CONF, "manager", 0);
  if (!cfg || cfg == CONFIG_STATUS_FILEINVALID) return 0;
  // Takes ownership only after the check above, as the invalid-file status is a marker and not a
  // configuration to destroy.
  std::unique_ptr<cvn_config, void (*)(cvn_config *)> hold(cfg, cvn_config_destroy);
  const char *enabled = cvn_variable_retrieve(cfg, "general", "enabled");
  if (!cvn_true(enabled)) return 0;
  const char *addr = cvn_variable_retrieve(cfg, "general", "bindaddr");
  const char *port = cvn_variable_retrieve(cfg, "general", "port");
  int p = DEFAULT_PORT;
  if (port && *port) {
    char *end = nullptr;
    long v = strtol(port, &end, 10);
    // The whole text must be a number: "5038x" stops at the x and is rejected, as is 70000. 0 is
    // accepted and leaves the choice to the kernel.
    if (*end || v < 0 || v > 65535) {
      cvn_log(LOG_WARNING, mantext::LOG_BAD_PORT, port, MANAGER_CONF);
      return -1;
    }
    p = static_cast<int>(v);
  }
  return manager_listener_start(addr && *addr ? addr : DEFAULT_BINDADDR, p, users_of(cfg));
}

}  // namespace

namespace corvane {

void manager_listener_broadcast(int category, const std::string &block) {
  listener &l = lst();
  std::vector<std::shared_ptr<client>> to;
  {
    std::lock_guard<std::mutex> g(l.lock);
    // The list is copied so that the listener's lock is not held while each client's own lock is
    // taken.
    for (auto &c : l.clients) to.push_back(c);
  }
  for (auto &c : to) {
    bool may;
    {
      std::lock_guard<std::mutex> g(c->lock);
      // Any shared bit is enough: a mask of 6 meets category 2 but not category 8.
      may = c->logged_in && (c->read_perm & static_cast<unsigned int>(category)) != 0;
    }
    if (may) c->enqueue(block);
  }
}

int manager_listener_start(const std::string &bindaddr, int port, std::vector<manager_user> users) {
  manager_listener_stop();
  lst().admission.forget_failures();
  refused_in_all = 0;
  refused_logged_at = 0;
  corvane::bound_socket opened = corvane::bound_socket_open(bindaddr, port, SOCK_STREAM, 16);
  if (opened.failure == corvane::bind_failure::address) {
    cvn_log(LOG_ERROR, mantext::LOG_BAD_ADDRESS, bindaddr.c_str());
    return -1;
  }
  if (opened.failure == corvane::bind_failure::bind) {
    cvn_log(LOG_ERROR, mantext::LOG_BIND_FAILED, bindaddr.c_str(), port, strerror(opened.error));
    return -1;
  }
  int sock = opened.fd;
  listener &l = lst();
  int bound_port = opened.port;
  {
    std::lock_guard<std::mutex> g(l.lock);
    if (!l.acceptor.start(sock, accept_one)) {
      close(sock);
      return -1;
    }
    l.sock = sock;
    l.port = bound_port;
    l.stopping = false;
    l.users = std::move(users);
  }
  cvn_log(LOG_NOTICE, mantext::LOG_LISTENING, bindaddr.c_str(), bound_port);
  return 0;
}

void manager_listener_stop(void) {
  listener &l = lst();
  corvane::socket_server acceptor;
  int sock;
  {
    std::lock_guard<std::mutex> g(l.lock);
    if (l.sock < 0) return;
    l.stopping = true;
    acceptor = std::move(l.acceptor);
    sock = l.sock;
  }
  acceptor.stop(mantext::LOG_WAKE_FAILED);
  reap(true);
  std::lock_guard<std::mutex> g(l.lock);
  close(sock);
  l.sock = -1;
  l.port = 0;
  l.users.clear();
}

int manager_listener_port(void) {
  listener &l = lst();
  std::lock_guard<std::mutex> g(l.lock);
  return l.port;
}

}  // namespace corvane

CORVANE_HOST_SERVICE(manager_service, "manager", 70, service_start, corvane::manager_listener_stop, nullptr);
