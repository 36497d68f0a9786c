// SIP peers by name, and the dialplan function SIPPEER(<peer>,useragent) that reads them.
#include "sip_peers.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <list>
#include <map>
#include <mutex>
#include <set>

#include "corvane/config.h"
#include "corvane/netsock.h"
#include "corvane/pbx.h"
#include "corvane/strings.h"
#include "host_services.h"
#include "msg_internal.h"

namespace {

// Keeps a table of SIP peers, looked up by name without regard to letter case and filled both from
// the configuration and from what sip_peer_learn is told. Learned names that are not configured
// are limited in number, and the one not heard from for longest makes room for a new one. The
// learned list holds that order and learned_at holds each name's place in it, so the two must
// change together. One lock guards all of it, and a lookup hands out a copy.
constexpr int DEFAULT_PEER_PORT = 5060;

struct peer_table {
  std::mutex lock;  // guards everything below
  std::map<std::string, corvane::sip_peer, corvane::ci_less> peers;
  std::set<std::string, corvane::ci_less> configured;  // names from sip.conf, never forgotten
  // Learned names that are not configured, least recently heard first: any sender can make up
  // From users, so only SIP_PEERS_LEARNED_MAX of them are kept.
  std::list<std::string> learned;
  // List iterators stay valid while other elements are added, moved or removed, so they can be
  // stored here.
  std::map<std::string, std::list<std::string>::iterator, corvane::ci_less> learned_at;
};

peer_table &table() {
  static peer_table *t = new peer_table;  // never destroyed
  return *t;
}

// For "alice,useragent" the comma is overwritten in place, which leaves data as "alice". A field
// other than useragent gives -1.
int sippeer_read(struct cvn_channel *, const char *, char *data, char *buf, size_t len) {
  char *comma = strchr(data, ',');
  if (!comma) return -1;
  *comma = '\0';
  if (strcasecmp(comma + 1, "useragent") != 0) return -1;
  corvane::sip_peer p;
  if (!corvane::sip_peer_find(data, &p)) return -1;
  cvn_copy_string(buf, p.useragent.c_str(), len);
  return 0;
}

cvn_custom_function sippeer_function = {"SIPPEER", sippeer_read, nullptr};

int service_start(const corvane::host_paths &) { return cvn_custom_function_register(&sippeer_function); }
void service_stop(void) {
  cvn_custom_function_unregister(&sippeer_function);
  corvane::sip_peers_clear();
}

}  // namespace

namespace corvane {

void sip_peers_configure(cvn_config *cfg) {
  std::map<std::string, sip_peer, ci_less> configured;
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    if (strcasecmp(cat, "general") == 0) continue;
    const char *host = cvn_variable_retrieve(cfg, cat, "host");
    const char *port = cvn_variable_retrieve(cfg, cat, "port");
    if (!host || !*host) continue;
    sip_peer p;
    p.name = cat;
    p.host = host;
    // An empty or missing port becomes 5060; text that does not start with a number becomes 0 in
    // atoi, and the peer is skipped below.
    p.port = port && *port ? atoi(port) : DEFAULT_PEER_PORT;
    if (p.port <= 0 || p.port > 65535) continue;
    configured[p.name] = p;
  }
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.configured.clear();
  for (auto &[name, p] : configured) {
    auto it = t.peers.find(name);
    // The configuration supplies no user agent, so one already known is carried over before the
    // entry is replaced.
    if (it != t.peers.end()) p.useragent = it->second.useragent;
    t.peers[name] = p;
    t.configured.insert(name);
    auto learned = t.learned_at.find(name);
    // A configured name leaves the learned list, so it can no longer be pushed out. The list node
    // is erased first because its iterator is stored in the map entry.
    if (learned != t.learned_at.end()) {
      t.learned.erase(learned->second);
      t.learned_at.erase(learned);
    }
  }
}

void sip_peer_learn(const std::string &name, const std::string &source, const std::string &useragent) {
  if (name.empty()) return;
  cvn_sockaddr addr;
  if (!cvn_sockaddr_parse(&addr, source.c_str(), PARSE_PORT_REQUIRE)) return;
  // The split below takes a writable buffer, so it works on a copy of source.
  std::string copy = source;
  char *host = nullptr;
  char *port = nullptr;
  if (!cvn_sockaddr_split_hostport(copy.data(), &host, &port, PARSE_PORT_REQUIRE)) return;
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  if (!t.configured.count(name)) {
    auto at = t.learned_at.find(name);
    if (at != t.learned_at.end()) {
      // Moves the name to the back as the most recently heard; splice keeps the stored iterator
      // valid.
      t.learned.splice(t.learned.end(), t.learned, at->second);
    } else {
      t.learned.push_back(name);
      t.learned_at.emplace(name, std::prev(t.learned.end()));
      // The new name is at the back, so the front is the one heard least recently. pop_front comes
      // last because the front string is the key for both erasures.
      if (t.learned.size() > SIP_PEERS_LEARNED_MAX) {
        t.peers.erase(t.learned.front());
        t.learned_at.erase(t.learned.front());
        t.learned.pop_front();
      }
    }
  }
  // Creates the entry for a new name and updates it for a known one.
  sip_peer &p = t.peers[name];
  p.name = name;
  p.host = host;
  p.port = cvn_sockaddr_port(&addr);
  p.useragent = useragent;
}

bool sip_peer_find(const std::string &name, sip_peer *out) {
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.peers.find(name);
  if (it == t.peers.end()) return false;
  *out = it->second;
  return true;
}

void sip_peers_clear(void) {
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.peers.clear();
  t.configured.clear();
  t.learned.clear();
  t.learned_at.clear();
}

size_t sip_peers_count(void) {
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  return t.peers.size();
}

}  // namespace corvane

CORVANE_HOST_SERVICE(sip_peers_service, "sip_peers", 35, service_start, service_stop, nullptr);
