// The host's configuration and data directories.
#include <deque>
#include <mutex>
#include <string>

#include "corvane/config.h"
#include "corvane/module.h"
#include "host_dirs.h"

extern "C" {
const char *cvn_config_CVN_CONFIG_DIR = "/etc/corvane";
const char *cvn_config_CVN_VAR_DIR = "/var/lib/corvane";
}

namespace corvane {
namespace {

std::mutex lock;               // guards `kept`
std::deque<std::string> kept;  // every directory text ever set (a deque never moves its elements)

const char *keep(const std::string &dir) {
  std::lock_guard<std::mutex> g(lock);
  kept.push_back(dir);
  return kept.back().c_str();
}

}  // namespace

void dirs_set_config(const std::string &dir) { cvn_config_CVN_CONFIG_DIR = keep(dir); }
void dirs_set_data(const std::string &dir) { cvn_config_CVN_VAR_DIR = keep(dir); }

}  // namespace corvane
