// Host-private: the host's own services (database, dialplan, SIP transport, configuration-hook
// drivers, manager listener ...) register a start and a stop step here at static-initialisation
// time; the corvane program and the test API start them in order of `order` before any module
// loads, and stop them in reverse order after every module is unloaded.
#pragma once

#include <string>

namespace corvane {

// The host's own configuration file in the configuration directory: the modules to load (read by
// the corvane program) and the host's settings, such as the bounds on calls.
constexpr const char *HOST_CONFIG_FILE = "corvane.conf";

struct host_paths {
  std::string config_dir;  // configuration files (corvane.conf, sip.conf, module files)
  std::string data_dir;    // database, spools, served files, control socket, generated secrets
};

struct host_service {
  const char *name;
  int order;                              // lower starts first
  int (*start)(const host_paths &paths);  // 0 or -1 (the host refuses to boot on -1)
  void (*stop)(void);
  int (*reload)(void);  // host CLI "reload": may be null
};

// Registers a service; call from a static initialiser.
void host_service_register(const host_service &svc);

// Starts every registered service in order; stops those already started when one fails.
int host_services_start(const host_paths &paths);
// Runs every service's reload step in start order (before the modules are reloaded).
void host_services_reload(void);
void host_services_stop(void);

const host_paths &host_current_paths(void);

}  // namespace corvane

// Declares a host service at file scope.
#define CORVANE_HOST_SERVICE(var, ...) \
  static const bool var = (::corvane::host_service_register(::corvane::host_service{__VA_ARGS__}), true)
