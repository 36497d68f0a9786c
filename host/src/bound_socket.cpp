/*
 * Turns an address and port into a bound socket by way of one "host:port" text, and hands back
 * either the descriptor with its actual port or the stage that failed.
 */
#include "bound_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace corvane
