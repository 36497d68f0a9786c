// Parking lots (parking.conf): the Park, ParkedCalls and Parkinglots manager actions and the
// ParkedCall event. A parked call holds the first free space of its lot until it times out (by
// the host clock) or ends.
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel_internal.h"
#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/manager.h"
#include "corvane/utils.h"
#include "host_services.h"
#include "manager_internal.h"
#include "msg_internal.h"

namespace {

// Keeps a table of lots with their parked calls in memory and answers three manager actions from
// it. A reload builds a new list of lots from the configuration and swaps it in under the single
// lock that guards the table. The actions build their reply text under that lock and send it after
// the lock is released. No timer ends a parked call: one whose time is up is removed when Park or
// ParkedCalls next runs. The calls of a lot stay sorted by space, and the search for a free space
// depends on that.
constexpr const char PARKING_CONF[] = "parking.conf";
constexpr const char DEFAULT_LOT[] = "default";
constexpr int DEFAULT_START = 701;
constexpr int DEFAULT_STOP = 720;
constexpr int DEFAULT_TIMEOUT = 45;
constexpr int MAX_SPACES = 10000;

constexpr const char *PARK_OK = "Park successful";
constexpr const char *PARK_NEEDS_CHANNEL = "Channel not specified";
constexpr const char *PARK_NO_CHANNEL = "Channel does not exist";
constexpr const char *PARK_NO_LOT = "Parking lot not found";
constexpr const char *PARK_ALREADY = "Channel is already parked";
constexpr const char *PARK_FULL = "No free parking space";
constexpr const char *PARKED_CALLS_FOLLOW = "Parked calls will follow";
constexpr const char *LOTS_FOLLOW = "Parking lots will follow";
constexpr const char *LOG_BAD_LOT = "Parking lot '%s' in %s has no valid spaces; it is skipped.\n";

struct parked {
  int space = 0;
  // The name that channel_info reported, not the text of the request.
  std::string channel;
  std::string from;  // the parker's channel
  std::string cid_num;
  std::string cid_name;
  time_t since = 0;
};

struct lot {
  std::string name;
  std::string extension;
  int start = DEFAULT_START;
  int stop = DEFAULT_STOP;
  int timeout = DEFAULT_TIMEOUT;
  std::vector<parked> calls;  // by space
};

struct parking_state {
  std::mutex lock;        // guards lots
  std::vector<lot> lots;  // in file order
};

parking_state &parking() {
  static parking_state *p = new parking_state;  // never destroyed
  return *p;
}

// Lets go of the spaces whose time is up. Called with the lock held.
void expire(parking_state &p, time_t now) {
  // With a timeout of 45, a call parked at 1000 is still there at 1044 and is dropped at 1045.
  for (lot &l : p.lots) std::erase_if(l.calls, [&](const parked &c) { return now - c.since >= l.timeout; });
}

// The result points into p.lots, so it may be used only while the lock is held and the list is
// unchanged.
lot *find_lot(parking_state &p, const std::string &name) {
  for (lot &l : p.lots)
    if (corvane::ci_equal(l.name, name)) return &l;
  return nullptr;
}

// Builds the header lines for both the ParkedCall event and the ParkedCalls list. Callers pass the
// same clock reading they gave to expire, so Timeout stays above zero. Timeout and Duration add up
// to the lot's timeout: with 45 seconds and a call parked 10 seconds ago they are 35 and 10.
std::string parked_fields(const lot &l, const parked &c, time_t now) {
  long duration = static_cast<long>(now - c.since);
  char buf[64];
  std::string f;
  snprintf(buf, sizeof(buf), "%d", c.space);
  f += std::string("Exten: ") + buf + "\r\n";
  f += "Parkinglot: " + l.name + "\r\n";
  f += "Channel: " + c.channel + "\r\n";
  f += "From: " + c.from + "\r\n";
  f += "CallerIDNum: " + c.cid_num + "\r\n";
  f += "CallerIDName: " + c.cid_name + "\r\n";
  snprintf(buf, sizeof(buf), "%ld", static_cast<long>(l.timeout) - duration);
  f += std::string("Timeout: ") + buf + "\r\n";
  snprintf(buf, sizeof(buf), "%ld", duration);
  f += std::string("Duration: ") + buf + "\r\n";
  return f;
}

int action_park(cvn_mansession *s, const cvn_manmsg *m) {
  std::string channel = cvnman_get_header(m, "Channel");
  std::string parker = cvnman_get_header(m, "Parker");
  std::string lot_name = cvnman_get_header(m, "Parkinglot");
  if (lot_name.empty()) lot_name = DEFAULT_LOT;
  if (channel.empty()) {
    cvnman_send_error(s, m, PARK_NEEDS_CHANNEL);
    return -1;
  }
  corvane::call_info call;
  // Looked up before the parking lock is taken, so that lock is not held during the call into the
  // channels code.
  if (!corvane::channel_info(channel, &call)) {
    cvnman_send_error(s, m, PARK_NO_CHANNEL);
    return -1;
  }
  // Filled in under the lock and used after its release, so sending to the manager does not hold
  // up other parking work.
  std::string event;
  const char *error = nullptr;
  {
    parking_state &p = parking();
    std::lock_guard<std::mutex> g(p.lock);
    time_t now = cvn_time_now();
    // Comes before the checks, so that a call whose time is up neither blocks a space nor counts
    // as already parked.
    expire(p, now);
    lot *l = find_lot(p, lot_name);
    bool already = false;
    // Looks through all lots, because a channel may be parked in only one of them.
    for (const lot &any : p.lots)
      for (const parked &c : any.calls)
        if (corvane::ci_equal(c.channel, call.name)) already = true;
    if (!l) {
      error = PARK_NO_LOT;
    } else if (already) {
      error = PARK_ALREADY;
    } else {
      // With start 701 and spaces 701, 702 and 704 taken, the walk stops at 703, as 704 no longer
      // matches.
      int space = l->start;
      for (const parked &c : l->calls)  // sorted by space: the first gap is the first free one
        if (c.space == space) ++space;
      // When 701 to 720 are all taken, the walk ends at 721.
      if (space > l->stop) {
        error = PARK_FULL;
      } else {
        parked c{space, call.name, parker, call.cid_num, call.cid_name, now};
        auto at = l->calls.begin();
        while (at != l->calls.end() && at->space < space) ++at;
        // insert may move the vector's storage, so its result must replace the old iterator before
        // the next line reads it.
        at = l->calls.insert(at, c);
        event = parked_fields(*l, *at, now);
      }
    }
  }
  if (error) {
    cvnman_send_error(s, m, error);
    return -1;
  }
  cvnman_send_ack(s, m, PARK_OK);
  // The text is passed through "%s" because channel and caller names may contain percent signs.
  cvn_manager_event(EVENT_FLAG_CALL, "ParkedCall", "%s", event.c_str());
  return 0;
}

int action_parked_calls(cvn_mansession *s, const cvn_manmsg *m) {
  std::vector<std::string> blocks;
  {
    parking_state &p = parking();
    std::lock_guard<std::mutex> g(p.lock);
    time_t now = cvn_time_now();
    expire(p, now);
    for (const lot &l : p.lots)
      for (const parked &c : l.calls) blocks.push_back(parked_fields(l, c, now));
  }
  cvnman_send_ack(s, m, PARKED_CALLS_FOLLOW);
  for (const std::string &b : blocks) cvnman_send_event(s, m, "ParkedCall", b.c_str());
  // Counts the blocks copied under the lock, so the total matches the events just sent even if the
  // table has changed since.
  cvnman_send_event(s, m, "ParkedCallsComplete", ("Total: " + std::to_string(blocks.size()) + "\r\n").c_str());
  return 0;
}

int action_parkinglots(cvn_mansession *s, const cvn_manmsg *m) {
  std::vector<std::string> blocks;
  {
    parking_state &p = parking();
    std::lock_guard<std::mutex> g(p.lock);
    for (const lot &l : p.lots) {
      char buf[128];
      snprintf(buf, sizeof(buf), "StartExten: %d\r\nStopExten: %d\r\nTimeout: %d\r\n", l.start, l.stop, l.timeout);
      blocks.push_back("Name: " + l.name + "\r\n" + buf);
    }
  }
  cvnman_send_ack(s, m, LOTS_FOLLOW);
  for (const std::string &b : blocks) cvnman_send_event(s, m, "Parkinglot", b.c_str());
  cvnman_send_event(s, m, "ParkinglotsComplete", ("Total: " + std::to_string(blocks.size()) + "\r\n").c_str());
  return 0;
}

// Reads "701-720"; false when it is not a range of at most MAX_SPACES spaces.
bool parse_spaces(const char *text, int *start, int *stop) {
  char *end = nullptr;
  // For "701-720" a becomes 701 and end stops at the dash; b then becomes 720 and has to use up
  // the rest of the text.
  long a = strtol(text, &end, 10);
  if (end == text || *end != '-') return false;
  const char *second = end + 1;
  long b = strtol(second, &end, 10);
  if (end == second || *end) return false;
  // Both ends count as spaces: 701-720 differs by 19 and has 20 spaces, so a difference of
  // MAX_SPACES would be one too many. The last test keeps both values within an int.
  if (a < 0 || b < a || b - a >= MAX_SPACES || b > 1000000000L) return false;
  *start = static_cast<int>(a);
  *stop = static_cast<int>(b);
  return true;
}

std::vector<lot> lots_of_config(void) {
  std::vector<lot> lots;
  cvn_config *cfg = cvn_config_load2(PARKING_CONF, "parking", 0);
  // CONFIG_STATUS_FILEINVALID is a marker and not a loaded configuration, so it is neither browsed
  // here nor destroyed below.
  if (cfg && cfg != CONFIG_STATUS_FILEINVALID) {
    for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
      if (strcasecmp(cat, "general") == 0) continue;
      lot l;
      l.name = cat;
      bool ok = true;
      for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) {
        if (strcasecmp(v->name, "extension") == 0) {
          l.extension = v->value;
        } else if (strcasecmp(v->name, "spaces") == 0) {
          // Combining with the old value means that a later good line does not make up for an
          // earlier bad one.
          ok = parse_spaces(v->value, &l.start, &l.stop) && ok;
        } else if (strcasecmp(v->name, "timeout") == 0) {
          char *end = nullptr;
          long t = strtol(v->value, &end, 10);
          // Refuses text after the number; an empty value reads as 0 and is refused too. The
          // longest time accepted is 86400 seconds, one day.
          if (*end || t <= 0 || t > 86400)
            ok = false;
          else
            l.timeout = static_cast<int>(t);
        }
      }
      if (!ok) {
        cvn_log(LOG_WARNING, LOG_BAD_LOT, cat, PARKING_CONF);
        continue;
      }
      lots.push_back(std::move(l));
    }
  }
  if (cfg && cfg != CONFIG_STATUS_FILEINVALID) cvn_config_destroy(cfg);
  // Reached when no configuration could be loaded and also when each lot in it was skipped, so
  // there is at least one lot to park in.
  if (lots.empty()) {
    lot l;
    l.name = DEFAULT_LOT;
    lots.push_back(l);
  }
  return lots;
}

// Reads the lots; the calls parked in a lot that stays keep their spaces when those still exist.
int service_reload(void) {
  // Reads the configuration before taking the lock, so requests do not wait for it.
  std::vector<lot> fresh = lots_of_config();
  parking_state &p = parking();
  std::lock_guard<std::mutex> g(p.lock);
  // Calls are copied in their old order, which keeps them sorted by space. Those outside the new
  // range, or in a lot that is gone, are dropped.
  for (lot &l : fresh)
    if (lot *old = find_lot(p, l.name))
      for (const parked &c : old->calls)
        if (c.space >= l.start && c.space <= l.stop) l.calls.push_back(c);
  p.lots = std::move(fresh);
  return 0;
}

// Loads the lots before registering the actions, so the first request already finds them. Each
// registration is tried even if an earlier one failed, and one failure is enough for -1.
int service_start(const corvane::host_paths &) {
  service_reload();
  int res = cvn_manager_register2("Park", EVENT_FLAG_CALL, action_park, nullptr, nullptr, nullptr);
  res |= cvn_manager_register2("ParkedCalls", EVENT_FLAG_CALL, action_parked_calls, nullptr, nullptr, nullptr);
  res |= cvn_manager_register2("Parkinglots", EVENT_FLAG_CALL, action_parkinglots, nullptr, nullptr, nullptr);
  return res ? -1 : 0;
}

void service_stop(void) {
  cvn_manager_unregister("Park");
  cvn_manager_unregister("ParkedCalls");
  cvn_manager_unregister("Parkinglots");
  parking_state &p = parking();
  std::lock_guard<std::mutex> g(p.lock);
  p.lots.clear();
}

}  // namespace

namespace corvane {

void parking_channel_gone(const std::string &name) {
  parking_state &p = parking();
  std::lock_guard<std::mutex> g(p.lock);
  for (lot &l : p.lots) std::erase_if(l.calls, [&](const parked &c) { return ci_equal(c.channel, name); });
}

}  // namespace corvane

// A call that ends tells parking (from the channels service), which finds no lots once stopped.
CORVANE_HOST_SERVICE(parking_service, "parking", 50, service_start, service_stop, service_reload);
