// Host-private: where log lines are written, and the debug levels.
#pragma once

#include <functional>
#include <string>

namespace corvane {

// Whether lines are written out at all (the log observer sees them either way).
void log_set_echo(bool on);
// Where written lines go: stderr when no sink is set. The console sets one to print above its
// prompt. The sink is called with no host lock held.
void log_set_sink(std::function<void(const std::string &line)> sink);

void debug_set_host(int level);
// A module's own debug level; 0 removes it.
void debug_set_module(const std::string &module, int level);

}  // namespace corvane
