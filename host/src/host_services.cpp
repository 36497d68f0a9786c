// The registry of host services: kept sorted by start order; a failed start stops those already
// started, in reverse.
#include "host_services.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

// Boots, reloads and shuts down the host's services from one ordered table. Each pass copies the
// entries it needs under the lock and runs their steps unlocked, so a step may call back into the
// registry. Reload and stop act on the first `started` entries, so registration has to be finished
// before start: a later insert would shift that prefix.
struct registry {
  std::mutex lock;
  std::vector<host_service> services;  // sorted by order
  size_t started = 0;                  // how many of `services` are running
  host_paths paths;
};

// Built on first use, so a static initialiser in another source file can register before this
// file's own statics are set up.
registry &reg() {
  static registry r;
  return r;
}

}  // namespace

void host_service_register(const host_service &svc) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  // upper_bound places a service after those of equal order, so ties start in registration order:
  // adding 20 to 10, 20, 30 inserts at index 2.
  auto pos = std::upper_bound(r.services.begin(), r.services.end(), svc.order,
                              [](int order, const host_service &s) { return order < s.order; });
  r.services.insert(pos, svc);
}

int host_services_start(const host_paths &paths) {
  registry &r = reg();
  std::unique_lock<std::mutex> g(r.lock);
  r.paths = paths;
  std::vector<host_service> services = r.services;
  g.unlock();
  for (size_t i = 0; i < services.size(); ++i) {
    if (services[i].start && services[i].start(paths) != 0) {
      for (size_t j = i; j-- > 0;)
        if (services[j].stop) services[j].stop();
      return -1;
    }
    g.lock();
    r.started = i + 1;
    g.unlock();
  }
  return 0;
}

void host_services_reload(void) {
  registry &r = reg();
  std::unique_lock<std::mutex> g(r.lock);
  std::vector<host_service> services(r.services.begin(), r.services.begin() + r.started);
  g.unlock();
  for (const host_service &s : services)
    if (s.reload) s.reload();
}

void host_services_stop(void) {
  registry &r = reg();
  std::unique_lock<std::mutex> g(r.lock);
  std::vector<host_service> services(r.services.begin(), r.services.begin() + r.started);
  r.started = 0;
  g.unlock();
  for (size_t j = services.size(); j-- > 0;)
    if (services[j].stop) services[j].stop();
}

const host_paths &host_current_paths(void) { return reg().paths; }

}  // namespace corvane
