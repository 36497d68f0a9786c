// Socket addresses: numeric parsing (no name lookups), host/port splitting and comparison.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "corvane/netsock.h"
#include "corvane/strings.h"

extern "C" {

// Turns text into socket addresses and back, and puts addresses in order. Parsing splits a private
// copy of the text in place and hands the pieces to getaddrinfo in numeric-only mode. Comparison
// first reduces IPv4 and IPv4-mapped IPv6 to one form, so both spellings of a host are ranked by
// the same four bytes. A zero len marks an empty address, which the port, family and formatting
// functions check before they look at the family.
int cvn_sockaddr_split_hostport(char *str, char **host, char **port, int flags) {
  if (!str || !host || !port) return 0;
  *host = nullptr;
  *port = nullptr;
  char *h = str;
  char *p = nullptr;
  if (*str == '[') {
    char *close = strchr(str, ']');
    if (!close) return 0;
    // Cutting at the bracket ends the host, so "[::1]:5060" gives host "::1" and port "5060". Both
    // results point into str and last only as long as it does.
    h = str + 1;
    *close = '\0';
    if (close[1] == ':') {
      p = close + 2;
    } else if (close[1] != '\0') {
      return 0;
    }
  } else {
    char *first = strchr(str, ':');
    // More than one colon without brackets is an IPv6 address with no port.
    if (first && !strchr(first + 1, ':')) {
      *first = '\0';
      p = first + 1;
    }
  }
  // Here p is null when there was no port separator and an empty string when nothing follows it.
  // REQUIRE refuses both, FORBID refuses even a bare trailing colon, and other modes pass the
  // empty port on.
  switch (flags & PARSE_PORT_MASK) {
    case PARSE_PORT_REQUIRE:
      if (!p || !*p) return 0;
      break;
    case PARSE_PORT_FORBID:
      if (p) return 0;
      break;
    default:
      break;
  }
  *host = h;
  *port = p;
  return 1;
}

int cvn_sockaddr_parse(struct cvn_sockaddr *addr, const char *str, int flags) {
  if (!addr || !str) return 0;
  // The splitter writes terminators into its input, and host and port point into this copy until
  // getaddrinfo has read them.
  std::string copy(str);
  char *host = nullptr;
  char *port = nullptr;
  if (!cvn_sockaddr_split_hostport(copy.data(), &host, &port, flags) || !host || !*host) return 0;
  if (port) {
    if (!*port || strspn(port, "0123456789") != strlen(port) || strlen(port) > 5) return 0;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || !res) return 0;
  // Written only after the lookup succeeds, so a failed parse leaves addr as it was.
  memset(addr, 0, sizeof(*addr));
  memcpy(&addr->ss, res->ai_addr, res->ai_addrlen);
  addr->len = res->ai_addrlen;
  freeaddrinfo(res);
  return 1;
}

}  // extern "C"

namespace {

// The address as IPv4 when it is IPv4 or IPv4-mapped IPv6; false otherwise.
bool as_ipv4(const cvn_sockaddr *a, sockaddr_in *out) {
  if (a->ss.ss_family == AF_INET) {
    memcpy(out, &a->ss, sizeof(*out));
    return true;
  }
  if (a->ss.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    memcpy(&in6, &a->ss, sizeof(in6));
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      memset(out, 0, sizeof(*out));
      out->sin_family = AF_INET;
      out->sin_port = in6.sin6_port;
      memcpy(&out->sin_addr, &in6.sin6_addr.s6_addr[12], 4);
      return true;
    }
  }
  return false;
}

int order(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

extern "C" {

int cvn_sockaddr_cmp(const struct cvn_sockaddr *a, const struct cvn_sockaddr *b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  if (a->len == 0 || b->len == 0) return order(static_cast<int>(a->len) - static_cast<int>(b->len));
  sockaddr_in a4, b4;
  bool av4 = as_ipv4(a, &a4), bv4 = as_ipv4(b, &b4);
  if (av4 && bv4) {
    // Address bytes are in network order, so memcmp ranks them numerically. Ports need ntohs
    // first, or 256 would sort below 1 on a little-endian host.
    int c = memcmp(&a4.sin_addr, &b4.sin_addr, sizeof(a4.sin_addr));
    if (c) return order(c);
    return order(static_cast<int>(ntohs(a4.sin_port)) - static_cast<int>(ntohs(b4.sin_port)));
  }
  if (av4 != bv4) return av4 ? -1 : 1;
  if (a->ss.ss_family != AF_INET6 || b->ss.ss_family != AF_INET6)
    return order(static_cast<int>(a->ss.ss_family) - static_cast<int>(b->ss.ss_family));
  sockaddr_in6 a6, b6;
  memcpy(&a6, &a->ss, sizeof(a6));
  memcpy(&b6, &b->ss, sizeof(b6));
  int c = memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof(a6.sin6_addr));
  if (c) return order(c);
  return order(static_cast<int>(ntohs(a6.sin6_port)) - static_cast<int>(ntohs(b6.sin6_port)));
}

int cvn_sockaddr_port(const struct cvn_sockaddr *addr) {
  if (!addr || addr->len == 0) return 0;
  if (addr->ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&addr->ss)->sin_port);
  if (addr->ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr->ss)->sin6_port);
  return 0;
}

// Tests the stored family alone: a mapped address is not IPv4 here, though cvn_sockaddr_cmp ranks
// it as such.
int cvn_sockaddr_is_ipv4(const struct cvn_sockaddr *addr) { return addr && addr->len && addr->ss.ss_family == AF_INET; }

int cvn_sockaddr_is_ipv6(const struct cvn_sockaddr *addr) {
  return addr && addr->len && addr->ss.ss_family == AF_INET6;
}

// IPv6 is bracketed even without a port, and port 0 is left out: "[::1]:5060" but "[::1]".
char *cvn_sockaddr_stringify(const struct cvn_sockaddr *addr, char *buf, size_t len) {
  if (!buf || len == 0) return buf;
  buf[0] = '\0';
  if (!addr || addr->len == 0) return buf;
  char host[INET6_ADDRSTRLEN] = "";
  int port = cvn_sockaddr_port(addr);
  std::string out;
  if (addr->ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr->ss)->sin_addr, host, sizeof(host));
    out = host;
  } else if (addr->ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr->ss)->sin6_addr, host, sizeof(host));
    out = std::string("[") + host + "]";
  } else {
    return buf;
  }
  if (port) out += ":" + std::to_string(port);
  cvn_copy_string(buf, out.c_str(), len);
  return buf;
}

}  // extern "C"
