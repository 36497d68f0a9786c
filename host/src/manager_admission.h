// Host-private: who may hold a manager connection. Connections that have not logged in are
// bounded on their own (in all, from one source address, and with a share kept for loopback),
// apart from the logged-in sessions, so a crowd of connections that never log in cannot keep an
// administrator out, and a logged-in session never waits behind them. Failed logins from one
// source address refuse further logins from it for a back-off that doubles, as for phone PINs.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>

struct cvn_sockaddr;

namespace corvane {

// Where a connection comes from: its address without the port, and whether it is a loopback one.
struct manager_source {
  std::string address;
  bool loopback = false;
};
manager_source manager_source_of(const cvn_sockaddr &from);

// Connections not yet logged in: in all, from one source address, and the share of those in all
// that only loopback sources may take.
constexpr int MANAGER_MAX_UNAUTHENTICATED = 16;
constexpr int MANAGER_MAX_UNAUTHENTICATED_PER_ADDRESS = 4;
constexpr int MANAGER_LOOPBACK_RESERVE = 4;
// Logged-in sessions.
constexpr int MANAGER_MAX_SESSIONS = 64;
// Failed logins from one address: free within the window, then a back-off per further failure.
constexpr int MANAGER_LOGIN_FAILURES_FREE = 5;
constexpr time_t MANAGER_LOGIN_WINDOW_S = 60;
constexpr time_t MANAGER_LOGIN_BACKOFF_FIRST_S = 2;
constexpr time_t MANAGER_LOGIN_BACKOFF_MAX_S = 300;
// Addresses whose failures are remembered; beyond it the stalest that refuses nothing goes first.
constexpr size_t MANAGER_LOGIN_RECORDS_MAX = 1024;

class manager_admission {
 public:
  // A connection's place: its source address, and whether it holds a slot not logged in, a
  // session's slot, or none. Gives its slot back when destroyed.
  class ticket {
   public:
    ticket() = default;
    ~ticket() { release(); }
    ticket(const ticket &) = delete;
    ticket &operator=(const ticket &) = delete;
    ticket(ticket &&other) noexcept { *this = std::move(other); }
    ticket &operator=(ticket &&other) noexcept;
    const std::string &address() const { return address_; }
    bool admitted() const { return owner_ != nullptr; }
    bool logged_in() const { return session_; }
    // Gives the slot back at once (the connection has ended).
    void release();

   private:
    friend class manager_admission;
    manager_admission *owner_ = nullptr;
    std::string address_;
    bool loopback_ = false;
    bool session_ = false;
  };

  // A slot for a new connection from `address` (a host without its port). Empty when admitted
  // (the ticket then holds the slot); otherwise the reason to tell the client, and `t` holds none.
  // An address whose logins are refused is refused a connection too.
  std::string admit(const std::string &address, bool loopback, time_t now, ticket *t);
  // Moves a connection that logged in to a session's slot. Null on success; otherwise the reason,
  // and the connection keeps the slot it had.
  const char *log_in(ticket *t);
  // Seconds until logins from `address` are taken again; 0 when they are not refused.
  time_t login_refused_for(const std::string &address, time_t now);
  void login_failed(const std::string &address, time_t now);
  // Forgets every failure (the listener starts again); the slots held stay counted.
  void forget_failures();

  // For tests: the slots held, and the addresses whose failures are remembered.
  int unauthenticated() const;
  int sessions() const;
  size_t failure_records() const;

 private:
  struct failure_record {
    int failures = 0;
    time_t first_failure = 0;
    time_t refused_until = 0;
    unsigned long long touched = 0;
  };
  void give_back(const ticket &t);
  void make_room(time_t now);

  mutable std::mutex lock_;  // guards everything below
  int unauthenticated_ = 0;
  int unauthenticated_remote_ = 0;
  int sessions_ = 0;
  std::map<std::string, int> unauthenticated_by_address_;
  std::map<std::string, failure_record> failures_;
  unsigned long long changes_ = 0;
};

}  // namespace corvane
