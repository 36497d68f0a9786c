// Host-private: simulated calls. A call is placed to a known SIP peer, answered at once, and runs
// one application on a thread of its own; it ends when the application returns (or the host
// stops, which hangs every call up). Calls in progress are bounded, in all and to one peer, so
// that no sender can make the host start threads without end.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct cvn_channel;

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

// How many calls may be in progress at once: in all, and to one peer.
struct call_limits {
  int total = 256;
  int per_peer = 4;
};
// The greatest value either bound may be set to.
inline constexpr int CALL_LIMIT_MAX = 65536;
// The bounds that `[calls]` `maxcalls` and `maxcallsperpeer` of corvane.conf set; the defaults
// when the file or a key is absent. A value that is not a whole number from 1 to CALL_LIMIT_MAX
// is logged with the value used instead.
call_limits call_limits_read(void);

// Places a call to `peer` that runs `application` with `data`, its variables set first. The new
// channel's name, or "" with `why` set (an unknown peer or application, a bound of calls in
// progress reached, no thread to be had for the call).
std::string channel_originate(const std::string &peer, const std::string &application, const std::string &data,
                              const std::vector<std::pair<std::string, std::string>> &vars, std::string *why);
// The live call of that name (case-insensitive); false when there is none.
bool channel_info(const std::string &name, call_info *out);
// Every live call, in the order they were placed.
std::vector<call_info> channels_list(void);
// Queues keys (those a phone can send; others, and any beyond 256 unread, are dropped) for the
// live call of that name; false when there is none.
bool channel_queue_keys(const std::string &name, const std::string &keys);
// Queues keys for every live call whose peer has the address `source` ("host:port"); the number
// of calls reached.
size_t channel_queue_keys_from(const std::string &source, const std::string &keys);
// Waits until `until` for the call's next key: 1 with *key set, 0 when none came, -1 once the call
// has hung up.
int channel_wait_key(cvn_channel *chan, std::chrono::steady_clock::time_point until, char *key);
// The name of the SIP peer the call was placed to.
std::string channel_peer_name(const cvn_channel *chan);
// Hangs the call up: its application sees it at its next wait or check and should return.
void channel_hangup(cvn_channel *chan);
// Hangs every call up and waits for their threads.
void channels_hangup_all(void);

// Told when a call has ended (parking lets the call's space go).
void parking_channel_gone(const std::string &name);

}  // namespace corvane
