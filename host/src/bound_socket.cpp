#include "bound_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "corvane/logger.h"
#include "corvane/netsock.h"

namespace corvane {

bound_socket bound_socket_open(const std::string &bindaddr, int port, int type, int backlog) {
  bound_socket out;
  // Brackets keep an IPv6 address's colons apart from the port's: "::1" and 5060 become
  // "[::1]:5060".
  std::string host = bindaddr.find(':') != std::string::npos ? "[" + bindaddr + "]" : bindaddr;
  cvn_sockaddr addr;
  if (!cvn_sockaddr_parse(&addr, (host + ":" + std::to_string(port)).c_str(), 0)) {
    out.failure = bind_failure::address;
    return out;
  }
  int sock = socket(addr.ss.ss_family, type | SOCK_CLOEXEC, 0);
  // The option affects only a later bind, so it must be set first.
  if (sock >= 0 && type == SOCK_STREAM) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr *>(&addr.ss), addr.len) != 0 ||
      (type == SOCK_STREAM && listen(sock, backlog) != 0)) {
    out.failure = bind_failure::bind;
    // Saved before close, which may overwrite errno.
    out.error = errno;
    if (sock >= 0) close(sock);
    return out;
  }
  cvn_sockaddr bound;
  memset(&bound, 0, sizeof(bound));
  // Passed in as the buffer's capacity; getsockname replaces it with the address's real length.
  bound.len = sizeof(bound.ss);
  getsockname(sock, reinterpret_cast<sockaddr *>(&bound.ss), &bound.len);
  out.fd = sock;
  out.port = cvn_sockaddr_port(&bound);
  return out;
}

namespace {

void serve(int sock, int wake_fd, const std::function<void(int)> &ready) {
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) ready(sock);
  }
}

}  // namespace

socket_server::~socket_server() { stop(nullptr); }

socket_server::socket_server(socket_server &&other) noexcept : thread_(std::move(other.thread_)) {
  std::swap(wake_, other.wake_);
}

socket_server &socket_server::operator=(socket_server &&other) noexcept {
  if (this != &other) {
    stop(nullptr);
    thread_ = std::move(other.thread_);
    std::swap(wake_, other.wake_);
  }
  return *this;
}

bool socket_server::start(int sock, std::function<void(int sock)> ready) {
  stop(nullptr);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    return false;
  }
  thread_ = std::thread(serve, sock, wake_[0], std::move(ready));
  return true;
}

void socket_server::stop(const char *wake_failed_text) {
  if (wake_[1] < 0) return;
  char c = 1;
  if (write(wake_[1], &c, 1) < 0 && wake_failed_text) cvn_log(LOG_WARNING, "%s", wake_failed_text);
  if (thread_.joinable()) thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

}  // namespace corvane
