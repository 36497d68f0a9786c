// Host-private: the sockets the host serves on (the SIP transport's datagram socket, the manager
// listener's stream socket), opened, bound and served by a thread of their own the same way for
// both.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace corvane {

enum class bind_failure {
  none,
  address,  // the bind address does not parse
  bind,     // the socket could not be made, bound or (a stream socket) made to listen
};

struct bound_socket {
  int fd = -1;   // the socket (close-on-exec), -1 on failure
  int port = 0;  // the port it is bound to: the kernel's choice when 0 was asked
  bind_failure failure = bind_failure::none;
  int error = 0;  // errno of the failed call, for bind_failure::bind
};

// A socket of `type` (SOCK_DGRAM or SOCK_STREAM) bound to `bindaddr` (a name, an IPv4 or an IPv6
// address) and `port`. A stream socket may rebind its address at once and listens, with a
// backlog of `backlog`. On failure nothing is left open and nothing is logged: the caller says
// what failed in its own words.
bound_socket bound_socket_open(const std::string &bindaddr, int port, int type, int backlog = 0);

// The thread that serves a bound socket: it waits until the socket is ready and calls `ready`
// each time, until stop() wakes it through a pipe of its own. The socket belongs to the owner,
// which closes it after stop(). Movable, so that an owner can take it out from under its lock
// and stop it without holding the lock the served thread may need.
class socket_server {
 public:
  socket_server() = default;
  ~socket_server();
  socket_server(socket_server &&other) noexcept;
  socket_server &operator=(socket_server &&other) noexcept;
  socket_server(const socket_server &) = delete;
  socket_server &operator=(const socket_server &) = delete;

  // Starts serving `sock`; false, with nothing started, when the wake pipe cannot be made.
  bool start(int sock, std::function<void(int sock)> ready);
  // Wakes the thread and waits for it to end; logs `wake_failed_text` when it cannot be woken.
  // Does nothing when nothing was started.
  void stop(const char *wake_failed_text);

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace corvane
