// A private message bus and mDNS daemon, confined to loopback: the bus listens on a socket in a
// temporary directory (this process's system bus from then on, for the whole program: the bus
// library reads the address once), and the mDNS daemon runs in a network namespace of its own
// whose only interface is loopback, with its runtime directory inside the temporary directory.
// Both are stopped by their process ids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// One service as the browser resolved it.
struct browsed_service {
  std::string name;
  std::string type;
  int port = 0;
  std::vector<std::string> txt;  // sorted
};

class mdns_daemons {
 public:
  mdns_daemons();
  ~mdns_daemons();
  mdns_daemons(const mdns_daemons &) = delete;
  mdns_daemons &operator=(const mdns_daemons &) = delete;

  // Starts the bus and points this process's system bus at it; true once it accepts connections.
  bool start_bus();
  // Starts the mDNS daemon; true once it answers on the bus. `why` tells what failed.
  bool start_mdns(std::string *why);
  // Stops the mDNS daemon and waits for its end.
  void stop_mdns();
  // Stops the bus; start_bus() starts it again at the same address.
  void stop_bus();
  void stop_all();

  // Publishes a service of `type` under `name` with another process; its pid (or -1).
  pid_t publish(const std::string &name, const std::string &type, int port);
  // Stops a process started by publish().
  static void stop_process(pid_t pid);

  // Every resolved service of `type` that the daemon knows now.
  std::vector<browsed_service> browse(const std::string &type) const;

  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t bus_pid_ = -1;
  pid_t mdns_pid_ = -1;
};

// Polls `pred` until it holds or `seconds` passed.
template <typename Pred>
bool within_seconds(int seconds, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
