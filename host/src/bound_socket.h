// Host-private: the sockets the host serves on (the SIP transport's datagram socket, the manager
// listener's stream socket), opened and bound the same way for both.
#pragma once

#include <string>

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

}  // namespace corvane
