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
#include "corvane/logger.h"
#include "corvane/netsock.h"
#include "corvane/pbx.h"
#include "corvane/strings.h"
#include "host_services.h"
#include "msg_internal.h"

namespace {

constexpr int DEFAULT_PEER_PORT = 5060;
constexpr const char DYNAMIC_HOST[] = "dynamic";
constexpr const char BAD_HOST_TEXT[] =
    "SIP peer '%s' of sip.conf: host '%s' is not a numeric address; nothing is sent to it.\n";
constexpr const char BAD_PORT_TEXT[] = "SIP peer '%s' of sip.conf: port '%s' is not valid; nothing is sent to it.\n";

struct peer_table {
  std::mutex lock;  // guards everything below
  std::map<std::string, corvane::sip_peer, corvane::ci_less> peers;
  // Names whose address sip.conf fixes, with that address; a section whose address cannot be
  // used is here without an address (len 0) and without a peer, so no request can claim it.
  std::map<std::string, cvn_sockaddr, corvane::ci_less> fixed;
  // Names of `host = dynamic` sections: learned from requests, never forgotten.
  std::set<std::string, corvane::ci_less> dynamic;
  // Learned names that are not configured, least recently heard first: any sender can make up
  // From users, so only SIP_PEERS_LEARNED_MAX of them are kept.
  std::list<std::string> learned;
  // List iterators stay valid while other elements are added, moved or removed, so they can be
  // stored here.
  std::map<std::string, std::list<std::string>::iterator, corvane::ci_less> learned_at;

  void forget_learned(const std::string &name) {
    auto at = learned_at.find(name);
    if (at == learned_at.end()) return;
    learned.erase(at->second);
    learned_at.erase(at);
  }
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
  std::map<std::string, sip_peer, ci_less> usable;
  std::map<std::string, cvn_sockaddr, ci_less> fixed;
  std::set<std::string, ci_less> dynamic;
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    if (strcasecmp(cat, "general") == 0) continue;
    const char *host = cvn_variable_retrieve(cfg, cat, "host");
    const char *port = cvn_variable_retrieve(cfg, cat, "port");
    if (!host || !*host) continue;
    if (strcasecmp(host, DYNAMIC_HOST) == 0) {
      dynamic.insert(cat);
      continue;
    }
    cvn_sockaddr addr{};
    fixed[cat] = addr;  // reserved even when its address cannot be used
    char *end = nullptr;
    const long number = port && *port ? strtol(port, &end, 10) : DEFAULT_PEER_PORT;
    if ((end && *end) || number <= 0 || number > 65535) {
      cvn_log(LOG_WARNING, BAD_PORT_TEXT, cat, port);
      continue;
    }
    const std::string at = strchr(host, ':') ? std::string("[") + host + "]" : std::string(host);
    if (!cvn_sockaddr_parse(&addr, (at + ":" + std::to_string(number)).c_str(), PARSE_PORT_REQUIRE)) {
      cvn_log(LOG_WARNING, BAD_HOST_TEXT, cat, host);
      continue;
    }
    fixed[cat] = addr;
    sip_peer p;
    p.name = cat;
    p.host = host;
    p.port = static_cast<int>(number);
    usable[p.name] = p;
  }
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  // A fixed address that this file no longer gives is forgotten with its peer, and so is any
  // address learned for a name whose section gives none that can be used.
  for (const auto *names : {&t.fixed, &fixed})
    for (const auto &[name, addr] : *names)
      if (!usable.count(name)) t.peers.erase(name);
  for (auto &[name, p] : usable) {
    // The User-Agent heard from the address the peer keeps stays.
    auto it = t.peers.find(name);
    if (it != t.peers.end() && it->second.host == p.host && it->second.port == p.port)
      p.useragent = it->second.useragent;
    t.peers[name] = p;
  }
  t.fixed.swap(fixed);
  t.dynamic.swap(dynamic);
  for (const auto &[name, addr] : t.fixed) t.forget_learned(name);
  for (const std::string &name : t.dynamic) t.forget_learned(name);
}

void sip_peer_learn(const std::string &name, const std::string &source, const std::string &useragent) {
  if (name.empty()) return;
  cvn_sockaddr addr;
  if (!cvn_sockaddr_parse(&addr, source.c_str(), PARSE_PORT_REQUIRE)) return;
  std::string copy = source;
  char *host = nullptr;
  char *port = nullptr;
  if (!cvn_sockaddr_split_hostport(copy.data(), &host, &port, PARSE_PORT_REQUIRE)) return;
  peer_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto fixed = t.fixed.find(name);
  if (fixed != t.fixed.end()) {
    auto it = t.peers.find(name);
    if (it != t.peers.end() && fixed->second.len && cvn_sockaddr_cmp(&fixed->second, &addr) == 0)
      it->second.useragent = useragent;
    return;
  }
  if (!t.dynamic.count(name)) {
    auto at = t.learned_at.find(name);
    if (at != t.learned_at.end()) {
      t.learned.splice(t.learned.end(), t.learned, at->second);
    } else {
      t.learned.push_back(name);
      t.learned_at.emplace(name, std::prev(t.learned.end()));
      if (t.learned.size() > SIP_PEERS_LEARNED_MAX) {
        t.peers.erase(t.learned.front());
        t.learned_at.erase(t.learned.front());
        t.learned.pop_front();
      }
    }
  }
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
  t.fixed.clear();
  t.dynamic.clear();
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
