// Admission of manager connections and the back-off of failed manager logins.
#include "manager_admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "corvane/netsock.h"
#include "manager_texts.h"

namespace corvane {

manager_source manager_source_of(const cvn_sockaddr &from) {
  manager_source s;
  char host[INET6_ADDRSTRLEN] = "";
  if (from.ss.ss_family == AF_INET) {
    const in_addr &a = reinterpret_cast<const sockaddr_in *>(&from.ss)->sin_addr;
    inet_ntop(AF_INET, &a, host, sizeof host);
    s.loopback = (ntohl(a.s_addr) >> 24) == 127;
  } else if (from.ss.ss_family == AF_INET6) {
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&from.ss)->sin6_addr;
    inet_ntop(AF_INET6, &a, host, sizeof host);
    s.loopback = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  s.address = host;
  return s;
}

manager_admission::ticket &manager_admission::ticket::operator=(ticket &&other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    address_ = std::move(other.address_);
    loopback_ = other.loopback_;
    session_ = other.session_;
    other.owner_ = nullptr;
  }
  return *this;
}

void manager_admission::ticket::release() {
  if (!owner_) return;
  owner_->give_back(*this);
  owner_ = nullptr;
}

std::string manager_admission::admit(const std::string &address, bool loopback, time_t now, ticket *t) {
  t->release();
  if (time_t wait = login_refused_for(address, now)) {
    char why[96];
    snprintf(why, sizeof why, mantext::LOGIN_BACKOFF_FMT, static_cast<long>(wait));
    return why;
  }
  std::lock_guard<std::mutex> g(lock_);
  // Sources elsewhere together leave the loopback share free, so a crowd from outside never keeps
  // out an administrator on this machine.
  if (unauthenticated_ >= MANAGER_MAX_UNAUTHENTICATED ||
      (!loopback && unauthenticated_remote_ >= MANAGER_MAX_UNAUTHENTICATED - MANAGER_LOOPBACK_RESERVE))
    return mantext::TOO_MANY_WAITING;
  int &from_address = unauthenticated_by_address_[address];
  if (from_address >= MANAGER_MAX_UNAUTHENTICATED_PER_ADDRESS) return mantext::TOO_MANY_WAITING_FROM_ADDRESS;
  ++from_address;
  ++unauthenticated_;
  if (!loopback) ++unauthenticated_remote_;
  t->owner_ = this;
  t->address_ = address;
  t->loopback_ = loopback;
  t->session_ = false;
  return std::string();
}

const char *manager_admission::log_in(ticket *t) {
  if (!t->owner_ || t->session_) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  if (sessions_ >= MANAGER_MAX_SESSIONS) return mantext::TOO_MANY_SESSIONS;
  ++sessions_;
  auto it = unauthenticated_by_address_.find(t->address_);
  if (--it->second == 0) unauthenticated_by_address_.erase(it);
  --unauthenticated_;
  if (!t->loopback_) --unauthenticated_remote_;
  t->session_ = true;
  return nullptr;
}

void manager_admission::give_back(const ticket &t) {
  std::lock_guard<std::mutex> g(lock_);
  if (t.session_) {
    --sessions_;
    return;
  }
  auto it = unauthenticated_by_address_.find(t.address_);
  if (--it->second == 0) unauthenticated_by_address_.erase(it);
  --unauthenticated_;
  if (!t.loopback_) --unauthenticated_remote_;
}

time_t manager_admission::login_refused_for(const std::string &address, time_t now) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = failures_.find(address);
  return it == failures_.end() || now >= it->second.refused_until ? 0 : it->second.refused_until - now;
}

// Drops the records whose window and back-off are over; while still full, the stalest of those
// that refuse nothing (so a flood of fresh addresses cannot push out a back-off that runs), and
// only when every one refuses, the stalest of all.
void manager_admission::make_room(time_t now) {
  if (failures_.size() < MANAGER_LOGIN_RECORDS_MAX) return;
  std::erase_if(failures_, [now](const auto &entry) {
    return now - entry.second.first_failure > MANAGER_LOGIN_WINDOW_S && now >= entry.second.refused_until;
  });
  while (failures_.size() >= MANAGER_LOGIN_RECORDS_MAX) {
    auto stalest = std::min_element(failures_.begin(), failures_.end(), [now](const auto &a, const auto &b) {
      const bool a_refuses = now < a.second.refused_until, b_refuses = now < b.second.refused_until;
      return a_refuses != b_refuses ? b_refuses : a.second.touched < b.second.touched;
    });
    failures_.erase(stalest);
  }
}

void manager_admission::login_failed(const std::string &address, time_t now) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = failures_.find(address);
  if (it == failures_.end()) {
    make_room(now);
    it = failures_.emplace(address, failure_record{}).first;
  }
  failure_record &r = it->second;
  if (r.failures == 0 || (now - r.first_failure > MANAGER_LOGIN_WINDOW_S && now >= r.refused_until)) {
    r.failures = 0;
    r.first_failure = now;
  }
  ++r.failures;
  r.touched = ++changes_;
  if (r.failures > MANAGER_LOGIN_FAILURES_FREE) {
    const int doublings = std::min(r.failures - MANAGER_LOGIN_FAILURES_FREE - 1, 16);
    r.refused_until = now + std::min(MANAGER_LOGIN_BACKOFF_FIRST_S << doublings, MANAGER_LOGIN_BACKOFF_MAX_S);
  }
}

void manager_admission::forget_failures() {
  std::lock_guard<std::mutex> g(lock_);
  failures_.clear();
}

int manager_admission::unauthenticated() const {
  std::lock_guard<std::mutex> g(lock_);
  return unauthenticated_;
}

int manager_admission::sessions() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_;
}

size_t manager_admission::failure_records() const {
  std::lock_guard<std::mutex> g(lock_);
  return failures_.size();
}

}  // namespace corvane
