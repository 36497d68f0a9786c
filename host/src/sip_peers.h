// Host-private: SIP peers by name. A peer comes from a sip.conf section (`host`, `port`) or from
// the From user of a request the host received (its source address and User-Agent); the latest
// request wins. The transport sends "sip:<peer>" to the peer's address.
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

// Replaces the configured peers with the sections of sip.conf other than [general] that have a
// `host`; learned peers stay.
void sip_peers_configure(cvn_config *cfg);
// Peers learned from requests that are kept; beyond it the one heard from longest ago is forgotten.
inline constexpr size_t SIP_PEERS_LEARNED_MAX = 4096;

// Records a request's sender: its From user, its source "host:port" and its User-Agent.
void sip_peer_learn(const std::string &name, const std::string &source, const std::string &useragent);
// The peer of that name (case-insensitive); false when unknown.
bool sip_peer_find(const std::string &name, sip_peer *out);
// Forgets every peer.
void sip_peers_clear(void);
// Peers known, configured and learned.
size_t sip_peers_count(void);

}  // namespace corvane
