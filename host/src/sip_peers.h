// Host-private: SIP peers by name. A sip.conf section that gives a `host` (other than "dynamic")
// fixes its peer's address and port: requests never move it, and its User-Agent is taken only
// from requests that come from that address and port, so no other sender can pose as it. Any
// other name, and a section with `host = dynamic`, is learned from the From user of the requests
// the host receives (their source address and User-Agent); the latest request wins. The transport
// sends "sip:<peer>" to the peer's address.
#pragma once

#include <cstddef>
#include <string>

struct cvn_config;

namespace corvane {

struct sip_peer {
  std::string name;
  std::string host;  // numeric address
  int port = 0;
  std::string useragent;  // "" until a request of it was received
};

// Replaces the configured peers with the sections of sip.conf other than [general]: those with a
// numeric `host` and a valid `port` get that address, those with `host = dynamic` are learned but
// never forgotten; a section whose host or port cannot be used is logged and skipped. A peer whose
// fixed address a reload removes is forgotten; learned peers stay.
void sip_peers_configure(cvn_config *cfg);
// Peers learned from requests that are kept; beyond it the one heard from longest ago is forgotten.
inline constexpr size_t SIP_PEERS_LEARNED_MAX = 4096;

// Records a request's sender: its From user, its source "host:port" and its User-Agent. For a
// peer with a fixed address only the User-Agent is taken, and only when the source is that
// address and port.
void sip_peer_learn(const std::string &name, const std::string &source, const std::string &useragent);
// The peer of that name (case-insensitive); false when unknown.
bool sip_peer_find(const std::string &name, sip_peer *out);
// Forgets every peer.
void sip_peers_clear(void);
// Peers known, configured and learned.
size_t sip_peers_count(void);

}  // namespace corvane
