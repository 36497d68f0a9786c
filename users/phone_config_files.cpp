// The configuration files the phones name, kept from one configuration pass to the next so that a
// file request looks them up instead of walking every phone.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/object.h"
#include "phone_container_walk.h"
#include "phone_user.h"
#include "phone_users.h"
#include "scoped_lock.h"
#include "phone_user_store.h"

namespace {

// The names as last gathered. Its own lock, so that a request never waits for a pass: the names
// are gathered without a module lock and kept only when no pass ended meanwhile (each pass moves
// the generation on), as the user list is.
struct config_files_cache {
  std::mutex lock;
  std::vector<std::string> names;  // guarded by lock; distinct, sorted
  bool built = false;              // guarded by lock
  uint64_t generation = 0;         // guarded by lock
};

config_files_cache &cached() {
  static config_files_cache cache;
  return cache;
}

std::vector<std::string> gather() {
  std::vector<std::string> names;
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> user = walk.next()) {
    phone_object_lock lock(user.get());
    if (*user->config_file) names.emplace_back(user->config_file);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::vector<std::string> phone_user_config_files(void) {
  config_files_cache &cache = cached();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.built) return cache.names;
    generation = cache.generation;
  }
  std::vector<std::string> names = gather();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.generation == generation) {
    cache.names = names;
    cache.built = true;
  }
  return names;
}

void phone_user_config_files_clear(void) {
  config_files_cache &cache = cached();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.generation++;
  cache.built = false;
  cache.names.clear();
}
