// The back-off of failed credential checks: records of the failures within the window and of the
// time until which checks are refused, kept for each session and for each phone name as asked
// from one source address, and the names each session has proven.
#include "phone_auth_guard.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "corvane/logger.h"
#include "corvane/utils.h"
#include "phone_user.h"

namespace {

constexpr const char *REFUSED_TEXT =
    "Refused a credential check for phone '%s' from %s: too many failed attempts, checks resume in %ld s\n";
constexpr const char *UNKNOWN_SOURCE = "an unknown address";
// Longest source host kept in a key; an address's text is far shorter.
constexpr size_t SOURCE_HOST_MAX = 63;

struct failure_record {
  int failures = 0;          // within the window that began at the first of them
  time_t first_failure = 0;  // start of the window
  time_t last_seen = 0;      // latest failure or success
  time_t refused_until = 0;  // checks before this time are refused
  uint64_t touched = 0;      // order of the latest change among all records; the staleness
};

// Keys: "s:" + session id (failures of the session, whatever name it asked for);
// "a:" + folded name + "\n" + source host (failures of that name from that address);
// "v:" + session id + "\n" + folded name (the session passed a check of that name).
struct guard_state {
  std::mutex lock;  // guards records and changes
  std::map<std::string, failure_record> records;
  uint64_t changes = 0;
};

// Made when the code is loaded, before any exit handler can be registered that shuts the
// subsystem down (and resets it), so it outlives every such handler.
guard_state guard;

guard_state &state() { return guard; }

bool present(const char *text) { return text && *text; }

void append_folded(std::string &key, std::string_view text, size_t max) {
  text = text.substr(0, max);
  for (char ch : text) key += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
}

// The host part of a source: "host:port", "[v6]:port" or a SIP URI; any port is the same source.
std::string_view source_host(const char *source) {
  std::string_view s = present(source) ? source : "";
  for (std::string_view scheme : {"sip:", "sips:"}) {
    if (s.size() >= scheme.size() && strncasecmp(s.data(), scheme.data(), scheme.size()) == 0) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  const size_t at = s.find('@');
  if (at != std::string_view::npos) s.remove_prefix(at + 1);
  if (!s.empty() && s.front() == '[') return s.substr(1, s.find(']') - 1);
  return s.substr(0, s.find_first_of(":;>?"));
}

std::string session_key(const char *session_id) {
  std::string key = "s:";
  key.append(session_id, strnlen(session_id, PHONE_NAME_MAX));
  return key;
}

std::string address_key(const char *name, const char *source) {
  std::string key = "a:";
  append_folded(key, name, PHONE_NAME_MAX);
  key += '\n';  // in no name, session id or address
  append_folded(key, source_host(source), SOURCE_HOST_MAX);
  return key;
}

std::string vouch_key(const char *session_id, const char *name) {
  std::string key = "v:";
  key.append(session_id, strnlen(session_id, PHONE_NAME_MAX));
  key += '\n';  // in no name, session id or address
  append_folded(key, name, PHONE_NAME_MAX);
  return key;
}

bool over(const failure_record &r, time_t now) {
  return now - r.first_failure > PHONE_AUTH_WINDOW_S && now - r.last_seen > PHONE_AUTH_WINDOW_S &&
         now >= r.refused_until;
}

// Makes room for one more record: drops those whose window and back-off are over, then, while
// still full, the stalest of those that refuse nothing (so a flood of fresh failures cannot push
// out a back-off that runs), and only when every record refuses, the stalest of all.
void make_room(guard_state &s, time_t now) {
  if (s.records.size() < PHONE_AUTH_RECORDS_MAX) return;
  std::erase_if(s.records, [now](const auto &entry) { return over(entry.second, now); });
  while (s.records.size() >= PHONE_AUTH_RECORDS_MAX) {
    auto stalest = std::min_element(s.records.begin(), s.records.end(), [now](const auto &a, const auto &b) {
      const bool a_refuses = now < a.second.refused_until, b_refuses = now < b.second.refused_until;
      return a_refuses != b_refuses ? b_refuses : a.second.touched < b.second.touched;
    });
    s.records.erase(stalest);
  }
}

failure_record &record_of(guard_state &s, const std::string &key, time_t now) {
  auto it = s.records.find(key);
  if (it == s.records.end()) {
    make_room(s, now);
    it = s.records.emplace(key, failure_record{}).first;
  }
  it->second.last_seen = now;
  it->second.touched = ++s.changes;
  return it->second;
}

void count_failure(guard_state &s, const std::string &key, time_t now) {
  failure_record &r = record_of(s, key, now);
  if (r.failures == 0 || (now - r.first_failure > PHONE_AUTH_WINDOW_S && now >= r.refused_until)) {
    r.failures = 0;
    r.first_failure = now;
  }
  ++r.failures;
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
    const bool has_session = present(session_id);
    if (has_session) wait = refused_for(s, session_key(session_id), now);
    // A session that has proven this name is not held back by others' failures from its address.
    if (present(name) && !(has_session && s.records.count(vouch_key(session_id, name))))
      wait = std::max(wait, refused_for(s, address_key(name, source), now));
  }
  if (wait == 0) return false;
  cvn_log(LOG_NOTICE, REFUSED_TEXT, present(name) ? name : "", present(source) ? source : UNKNOWN_SOURCE,
          static_cast<long>(wait));
  return true;
}

void phone_auth_guard_record(const char *name, const char *session_id, const char *source, bool succeeded) {
  const time_t now = cvn_time_now();
  guard_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (succeeded) {
    if (!present(session_id)) return;
    s.records.erase(session_key(session_id));
    if (present(name)) record_of(s, vouch_key(session_id, name), now);
    return;
  }
  if (present(name)) count_failure(s, address_key(name, source), now);
  if (present(session_id)) count_failure(s, session_key(session_id), now);
}

size_t phone_auth_guard_records(void) {
  guard_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.records.size();
}

size_t phone_auth_guard_key_bytes(void) {
  guard_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  size_t bytes = 0;
  for (const auto &entry : s.records) bytes += entry.first.size();
  return bytes;
}

void phone_auth_guard_reset(void) {
  guard_state &s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.records.clear();
}
