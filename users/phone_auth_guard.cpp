// The back-off of failed credential checks: a record per phone name and per session of the
// failures within the window and of the time until which checks are refused.
#include "phone_auth_guard.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "corvane/logger.h"
#include "corvane/utils.h"

namespace {

constexpr const char *REFUSED_TEXT =
    "Refused a credential check for phone '%s' from %s: too many failed attempts, checks resume in %ld s\n";
constexpr const char *UNKNOWN_SOURCE = "an unknown address";

struct failure_record {
  int failures = 0;          // within the window that began at the first of them
  time_t first_failure = 0;  // start of the window
  time_t last_seen = 0;      // latest failure; the record's staleness
  time_t refused_until = 0;  // checks before this time are refused
};

// Keys: "n:" + the folded phone name, "s:" + the session id.
struct guard_state {
  std::mutex lock;  // guards records
  std::map<std::string, failure_record> records;
};

// Made when the code is loaded, before any exit handler can be registered that shuts the
// subsystem down (and resets it), so it outlives every such handler.
guard_state guard;

guard_state &state() { return guard; }

std::string key_of(char kind, const char *text) {
  std::string key(1, kind);
  key += ':';
  for (const char *p = text; *p; ++p)
    key += static_cast<char>(kind == 'n' && *p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
  return key;
}

bool present(const char *text) { return text && *text; }

// Makes room for one more record: drops those whose window and back-off are over, then, while
// still full, the one seen longest ago.
void make_room(guard_state &s, time_t now) {
  if (s.records.size() < PHONE_AUTH_RECORDS_MAX) return;
  for (auto it = s.records.begin(); it != s.records.end();) {
    const failure_record &r = it->second;
    if (now - r.first_failure > PHONE_AUTH_WINDOW_S && now >= r.refused_until)
      it = s.records.erase(it);
    else
      ++it;
  }
  while (s.records.size() >= PHONE_AUTH_RECORDS_MAX) {
    auto stalest = std::min_element(s.records.begin(), s.records.end(), [](const auto &a, const auto &b) {
      return a.second.last_seen < b.second.last_seen;
    });
    s.records.erase(stalest);
  }
}

void count_failure(guard_state &s, const std::string &key, time_t now) {
  auto it = s.records.find(key);
  if (it == s.records.end()) {
    make_room(s, now);
    it = s.records.emplace(key, failure_record{}).first;
  }
  failure_record &r = it->second;
  if (r.failures == 0 || (now - r.first_failure > PHONE_AUTH_WINDOW_S && now >= r.refused_until)) {
    r.failures = 0;
    r.first_failure = now;
  }
  ++r.failures;
  r.last_seen = now;
  if (r.failures > PHONE_AUTH_FAILURES_FREE) {
    int doublings = std::min(r.failures - PHONE_AUTH_FAILURES_FREE - 1, 16);
    time_t backoff = std::min(PHONE_AUTH_BACKOFF_FIRST_S << doublings, PHONE_AUTH_BACKOFF_MAX_S);
    r.refused_until = now + backoff;
  }
}

// Seconds until checks under `key` resume; 0 when they are not refused.
time_t refused_for(guard_state &s, const std::string &key, time_t now) {
  auto it = s.records.find(key);
  return it == s.records.end() || now >= it->second.refused_until ? 0 : it->second.refused_until - now;
}

}  // namespace

bool phone_auth_guard_refused(const char *name, const char *session_id, const char *source) {
  const time_t now = cvn_time_now();
  time_t wait = 0;
  {
    guard_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (present(name)) wait = refused_for(s, key_of('n', name), now);
    if (present(session_id)) wait = std::max(wait, refused_for(s, key_of('s', session_id), now));
  }
  if (wait == 0) return false;
  cvn_log(LOG_NOTICE, REFUSED_TEXT, present(name) ? name : "", present(source) ? source : UNKNOWN_SOURCE,
          static_cast<long>(wait));
  return true;
}

void phone_auth_guard_record(const char *name, const char *session_id, bool succeeded) {
  const time_t now = cvn_time_now();
  guard_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (succeeded) {
    if (present(session_id)) s.records.erase(key_of('s', session_id));
    return;
  }
  if (present(name)) count_failure(s, key_of('n', name), now);
  if (present(session_id)) count_failure(s, key_of('s', session_id), now);
}

void phone_auth_guard_reset(void) {
  guard_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.records.clear();
}
