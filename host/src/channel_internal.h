// Host-private: simulated calls. A call is placed to a known SIP peer, answered at once, and runs
// one application on a thread of its own; it ends when the application returns (or the host
// stops, which hangs every call up).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct call_info {
  std::string name;  // "SIP/<peer>-<8 hex digits>"
  std::string peer;
  int state = 0;
  std::string application;
  std::string data;
  std::string cid_num;
  std::string cid_name;
};

// Places a call to `peer` that runs `application` with `data`, its variables set first. The new
// channel's name, or "" with `why` set (an unknown peer or application).
std::string channel_originate(const std::string &peer, const std::string &application, const std::string &data,
                              const std::vector<std::pair<std::string, std::string>> &vars, std::string *why);
// The live call of that name (case-insensitive); false when there is none.
bool channel_info(const std::string &name, call_info *out);
// Every live call, in the order they were placed.
std::vector<call_info> channels_list(void);
// Hangs every call up and waits for their threads.
void channels_hangup_all(void);

// Told when a call has ended (parking lets the call's space go).
void parking_channel_gone(const std::string &name);

}  // namespace corvane
