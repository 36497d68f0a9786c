/* Socket addresses: parsing, splitting host and port, comparison. */
#ifndef CORVANE_NETSOCK_H
#define CORVANE_NETSOCK_H

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_sockaddr {
  struct sockaddr_storage ss;
  socklen_t len; /* 0: no address */
};

/* Port handling of the parsers. */
enum cvn_parse_port_flags {
  PARSE_PORT_MASK = 0x3,
  PARSE_PORT_IGNORE = 0x0,  /* a port may be given or not */
  PARSE_PORT_REQUIRE = 0x1, /* a port must be given */
  PARSE_PORT_FORBID = 0x2,  /* no port may be given */
};

/* Splits "host", "host:port", "[v6]", "[v6]:port" (or a bare IPv6 address, taken as host only) in
 * place: *host and *port point into str (*port NULL when absent). 1 on success, 0 when the text is
 * malformed or the port rule of `flags` is broken. */
int cvn_sockaddr_split_hostport(char *str, char **host, char **port, int flags);

/* Parses a numeric address with an optional port (no name lookup): "1.2.3.4", "1.2.3.4:5060",
 * "[::1]:5060", "::1". 1 when the text is an address (addr filled), 0 otherwise. */
int cvn_sockaddr_parse(struct cvn_sockaddr *addr, const char *str, int flags);

/* 0 when both hold the same address and port (an IPv4-mapped IPv6 address equals its IPv4 form),
 * otherwise -1 or 1, a consistent order. */
int cvn_sockaddr_cmp(const struct cvn_sockaddr *a, const struct cvn_sockaddr *b);

/* The port (0 when none) and whether the address is IPv4 / IPv6. */
int cvn_sockaddr_port(const struct cvn_sockaddr *addr);
int cvn_sockaddr_is_ipv4(const struct cvn_sockaddr *addr);
int cvn_sockaddr_is_ipv6(const struct cvn_sockaddr *addr);

/* "host:port" ("[v6]:port" for IPv6; no ":port" when the port is 0) into buf (size len). Returns
 * buf, or "" in buf for no address. */
char *cvn_sockaddr_stringify(const struct cvn_sockaddr *addr, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
