// Simulated calls: channels, the thread each call's application runs on, the bounds on calls in
// progress, the Wait and Answer applications, the Originate manager action and the channel CLI
// commands.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel_internal.h"
#include "cli_internal.h"
#include "corvane/app.h"
#include "corvane/channel.h"
#include "corvane/cli.h"
#include "corvane/logger.h"
#include "corvane/manager.h"
#include "corvane/pbx.h"
#include "dialplan_internal.h"
#include "dialplan_vars.h"
#include "host_hooks.h"
#include "host_services.h"
#include "manager_internal.h"
#include "msg_internal.h"
#include "sip_peers.h"

// Places simulated calls and runs each one's application on its own thread, around one table of
// live calls, their order and the threads still to be joined. Requests from the CLI or the manager
// end in channel_originate, which checks the peer and the application, fills in the channel,
// enters it in the table and starts call_main; that runs the application, cleans up and takes the
// call out. Keys and hangups reach a waiting application through its channel's own lock and
// condition variable. Where both locks are held, the table's is taken first.
struct cvn_channel {
  // This and the next three are set before the call's thread starts and not changed after, so they
  // are read without a lock.
  std::string name;
  std::string peer;
  std::string application;
  std::string data;
  // Atomic, so the listings and cvn_channel_state can read it without this channel's lock.
  std::atomic<int> state{CVN_STATE_DOWN};
  std::mutex lock;  // guards hungup and keys
  std::condition_variable wake;
  bool hungup = false;
  std::deque<char> keys;  // keys from the call's phone, not yet read
};

namespace {

using corvane::call_info;

// Longest Wait, so that a wrong argument cannot keep a call for ever.
constexpr double WAIT_MAX_SECONDS = 86400;

constexpr const char *SHOW_CHANNELS_HEADER = "%-32s %-8s %s\n";
constexpr const char *SHOW_CHANNELS_LINE = "%-32s %-8s %s(%s)\n";
constexpr const char *SHOW_CHANNELS_COUNT = "%zu active call%s\n";
constexpr const char *SHOW_CHANNEL_FIELD = "%-14s %s\n";
constexpr const char *SHOW_CHANNEL_VAR = "  %s=%s\n";
constexpr const char *NO_SUCH_CHANNEL = "No such channel '%s'.\n";
constexpr const char *ORIGINATED = "Placed call %s\n";
constexpr const char *ORIGINATE_FAILED = "Unable to place the call: %s\n";
constexpr const char *WHY_NOT_SIP = "Channel must be SIP/<peer>";
constexpr const char *WHY_UNKNOWN_PEER = "Unknown peer";
constexpr const char *WHY_NO_APPLICATION = "Application not found";
constexpr const char *WHY_STOPPING = "The host is stopping";
constexpr const char *WHY_TOO_MANY_CALLS = "Too many calls in progress";
constexpr const char *WHY_TOO_MANY_PEER_CALLS = "Too many calls in progress to this peer";
constexpr const char *WHY_NO_THREAD = "No thread could be started for the call";
constexpr const char *LOG_NO_THREAD = "Unable to start the thread of call %s: %s\n";
constexpr const char *ORIGINATE_OK = "Originate successfully queued";
constexpr const char *ORIGINATE_NEEDS = "Channel and Application are required";
constexpr const char *DTMF_SENT = "Sent %zu key%s to %s\n";
// The keys a phone can send: digits, "*", "#" and A to D.
constexpr const char *DTMF_KEYS = "0123456789*#ABCDabcd";
// Keys a call holds unread; more from the network are dropped, so no phone can grow a call.
constexpr size_t KEYS_PENDING_MAX = 256;

struct call {
  std::shared_ptr<cvn_channel> chan;
  std::thread thread;
};

struct call_table {
  std::mutex lock;  // guards everything below
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<cvn_channel>, corvane::ci_less> live;
  std::vector<std::string> order;         // live names in the order placed
  std::list<std::thread> threads;         // every call thread not yet joined
  std::vector<std::thread::id> finished;  // threads whose call has ended
  unsigned int sequence = 0;
  bool stopping = false;
  corvane::call_limits limits;  // read when the host's services start
};

call_table &calls() {
  static call_table *t = new call_table;  // never destroyed
  return *t;
}

const char *state_text(int state) { return state == CVN_STATE_UP ? "Up" : "Down"; }

// Joins the threads of ended calls, so that they do not pile up from call to call. Needs g locked
// and returns with it locked, but joins with it free, so anything read from the table before this
// may have changed after it.
void join_finished(call_table &t, std::unique_lock<std::mutex> &g) {
  std::list<std::thread> done;
  for (auto it = t.threads.begin(); it != t.threads.end();) {
    if (std::find(t.finished.begin(), t.finished.end(), it->get_id()) != t.finished.end()) {
      // The id is struck off too, since a later thread may be given the same one once this thread
      // has been joined.
      t.finished.erase(std::find(t.finished.begin(), t.finished.end(), it->get_id()));
      done.push_back(std::move(*it));
      it = t.threads.erase(it);
    } else {
      ++it;
    }
  }
  g.unlock();
  for (auto &th : done) th.join();
  g.lock();
}

// Holds its own reference, so the raw pointer given to the application and to the cleanup stays
// valid after the table's entry is gone.
void call_main(std::shared_ptr<cvn_channel> chan) {
  cvn_pbx_exec(chan.get(), chan->application.c_str(), chan->data.c_str());
  {
    std::lock_guard<std::mutex> g(chan->lock);
    chan->hungup = true;
  }
  // Runs with neither lock held, and before the call leaves live: once channels_hangup_all finds
  // live empty, this cleanup is over for every call.
  corvane::parking_channel_gone(chan->name);
  corvane::channel_vars_forget(chan.get());
  call_table &t = calls();
  std::lock_guard<std::mutex> g(t.lock);
  t.live.erase(chan->name);
  t.order.erase(std::remove(t.order.begin(), t.order.end(), chan->name), t.order.end());
  t.finished.push_back(std::this_thread::get_id());
  t.idle.notify_all();
}

// Starts the thread of a call already in the table; false with `error` set when the system gives
// none (the caller takes the call out again).
bool start_call_thread(call_table &t, const std::shared_ptr<cvn_channel> &chan, std::string *error) {
  if (corvane::thread_hook_fn refuse = corvane::hooked_thread(); refuse && refuse()) {
    *error = std::system_category().message(EAGAIN);
    return false;
  }
  try {
    t.threads.emplace_back(call_main, chan);
  } catch (const std::system_error &e) {
    *error = e.code().message();
    return false;
  }
  return true;
}

// The bound that a new call to `peer` would pass, or null when it stays within both.
const char *bound_reached(const call_table &t, const std::string &peer) {
  if (t.live.size() >= static_cast<size_t>(t.limits.total)) return WHY_TOO_MANY_CALLS;
  const auto to_peer = std::count_if(t.live.begin(), t.live.end(),
                                     [&](const auto &entry) { return corvane::ci_equal(entry.second->peer, peer); });
  return to_peer >= t.limits.per_peer ? WHY_TOO_MANY_PEER_CALLS : nullptr;
}

// Waits up to `seconds` or until the call hangs up; -1 when it hung up.
int channel_wait(cvn_channel *chan, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock<std::mutex> g(chan->lock);
  // The predicate looks at hungup alone, so an arriving key does not cut the wait short; it stays
  // queued for channel_wait_key. A call already hung up returns at once.
  chan->wake.wait_until(g, until, [&] { return chan->hungup; });
  return chan->hungup ? -1 : 0;
}

int app_wait(cvn_channel *chan, const char *data) {
  if (!chan) return -1;
  double seconds = data && *data ? strtod(data, nullptr) : 0;
  // Negated so that NaN, which strtod can return, becomes 0 as well; "-3" and "abc" also give 0.
  // "2.5" waits two and a half seconds, and "inf" is cut to 86400.
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, WAIT_MAX_SECONDS);
  return channel_wait(chan, seconds);
}

int app_answer(cvn_channel *chan, const char *) { return cvn_answer(chan); }

// Action "Originate": Channel "SIP/<peer>", Application, Data, Variable lines "name=value".
int action_originate(cvn_mansession *s, const cvn_manmsg *m) {
  std::string channel = cvnman_get_header(m, "Channel");
  std::string app = cvnman_get_header(m, "Application");
  if (channel.empty() || app.empty()) {
    cvnman_send_error(s, m, ORIGINATE_NEEDS);
    return -1;
  }
  // "sip/100" passes and hands on "100". A bare "SIP/" passes too, and channel_originate then
  // refuses the empty peer.
  if (strncasecmp(channel.c_str(), "SIP/", 4) != 0) {
    cvnman_send_error(s, m, WHY_NOT_SIP);
    return -1;
  }
  std::vector<std::pair<std::string, std::string>> vars;
  // Walks all headers because Variable may occur more than once. "a=b=c" sets a to "b=c"; a line
  // without "=", or with nothing before it, is passed over without an error.
  for (const auto &[key, value] : m->headers) {
    if (strcasecmp(key.c_str(), "Variable") != 0) continue;
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  }
  std::string why;
  std::string name = corvane::channel_originate(channel.substr(4), app, cvnman_get_header(m, "Data"), vars, &why);
  if (name.empty()) {
    cvnman_send_error(s, m, why.c_str());
    return -1;
  }
  cvnman_send_ack_fields(s, m, ORIGINATE_OK, ("Channel: " + name + "\r\n").c_str());
  return 0;
}

using corvane::init_or_run;

char *handle_channel_originate(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "channel originate",
                   "Usage: channel originate SIP/<peer> <application> [<data>]\n"
                   "       Places a call to a peer that runs the application.\n"))
    return nullptr;
  // argc counts the command's own two words: 4 is a call without data, 5 one with. Data with
  // spaces has to be quoted to stay one word.
  if (a->argc < 4 || a->argc > 5) return CLI_SHOWUSAGE;
  std::string channel = a->argv[2];
  if (strncasecmp(channel.c_str(), "SIP/", 4) != 0) return CLI_SHOWUSAGE;
  std::string why;
  std::string name =
      corvane::channel_originate(channel.substr(4), a->argv[3], a->argc == 5 ? a->argv[4] : "", {}, &why);
  if (name.empty()) {
    cvn_cli(a->fd, ORIGINATE_FAILED, why.c_str());
    return CLI_FAILURE;
  }
  cvn_cli(a->fd, ORIGINATED, name.c_str());
  return CLI_SUCCESS;
}

char *handle_core_show_channels(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "core show channels",
                   "Usage: core show channels\n       Lists the calls with their state and application.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  std::vector<call_info> list = corvane::channels_list();
  cvn_cli(a->fd, SHOW_CHANNELS_HEADER, "Channel", "State", "Application(Data)");
  for (const call_info &c : list)
    cvn_cli(a->fd, SHOW_CHANNELS_LINE, c.name.c_str(), state_text(c.state), c.application.c_str(), c.data.c_str());
  cvn_cli(a->fd, SHOW_CHANNELS_COUNT, list.size(), list.size() == 1 ? "" : "s");
  return CLI_SUCCESS;
}

char *handle_channel_show(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "channel show", "Usage: channel show <channel>\n       Shows a call and its variables.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  call_table &t = calls();
  std::shared_ptr<cvn_channel> chan;
  {
    // Only the lookup needs the table's lock. The reference keeps the channel in memory while it
    // is printed, even if the call ends meanwhile.
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.live.find(a->argv[2]);
    if (it != t.live.end()) chan = it->second;
  }
  if (!chan) {
    cvn_cli(a->fd, NO_SUCH_CHANNEL, a->argv[2]);
    return CLI_FAILURE;
  }
  cvn_cli(a->fd, SHOW_CHANNEL_FIELD, "Name:", chan->name.c_str());
  cvn_cli(a->fd, SHOW_CHANNEL_FIELD, "State:", state_text(chan->state));
  cvn_cli(a->fd, SHOW_CHANNEL_FIELD, "Application:", chan->application.c_str());
  cvn_cli(a->fd, SHOW_CHANNEL_FIELD, "Data:", chan->data.c_str());
  cvn_cli(a->fd, SHOW_CHANNEL_FIELD, "Variables:", "");
  for (const auto &[name, value] : corvane::channel_vars_copy(chan.get()))
    cvn_cli(a->fd, SHOW_CHANNEL_VAR, name.c_str(), value.c_str());
  return CLI_SUCCESS;
}

char *handle_channel_dtmf(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "channel dtmf",
                   "Usage: channel dtmf <channel> <keys>\n"
                   "       Sends keys (0-9, *, #, A-D) to a call as if its phone had pressed them.\n"))
    return nullptr;
  if (a->argc != 4) return CLI_SHOWUSAGE;
  const std::string keys = a->argv[3];
  // One bad key refuses the whole request, so "12x" sends nothing; channel_queue_keys would drop
  // just the x.
  if (keys.find_first_not_of(DTMF_KEYS) != std::string::npos) return CLI_SHOWUSAGE;
  if (!corvane::channel_queue_keys(a->argv[2], keys)) {
    cvn_cli(a->fd, NO_SUCH_CHANNEL, a->argv[2]);
    return CLI_FAILURE;
  }
  cvn_cli(a->fd, DTMF_SENT, keys.size(), keys.size() == 1 ? "" : "s", a->argv[2]);
  return CLI_SUCCESS;
}

cvn_cli_entry channel_cli[] = {
    CVN_CLI_DEFINE(handle_channel_originate, "Places a call"),
    CVN_CLI_DEFINE(handle_core_show_channels, "Lists the calls"),
    CVN_CLI_DEFINE(handle_channel_show, "Shows a call"),
    CVN_CLI_DEFINE(handle_channel_dtmf, "Sends keys to a call"),
};

int service_start(const corvane::host_paths &) {
  const corvane::call_limits limits = corvane::call_limits_read();
  {
    call_table &t = calls();
    std::lock_guard<std::mutex> g(t.lock);
    t.stopping = false;
    t.limits = limits;
  }
  int res = cvn_register_application2("Wait", app_wait, nullptr, nullptr, nullptr);
  res |= cvn_register_application2("Answer", app_answer, nullptr, nullptr, nullptr);
  res |= cvn_manager_register2("Originate", EVENT_FLAG_ORIGINATE, action_originate, nullptr, nullptr, nullptr);
  res |= cvn_cli_register_multiple(channel_cli, sizeof(channel_cli) / sizeof(channel_cli[0]));
  return res ? -1 : 0;
}

// The ways to ask for a new call go first, then the calls are ended, and the applications go last,
// so that Wait and Answer stay registered while a call may still be running them.
void service_stop(void) {
  cvn_cli_unregister_multiple(channel_cli, sizeof(channel_cli) / sizeof(channel_cli[0]));
  cvn_manager_unregister("Originate");
  corvane::channels_hangup_all();
  cvn_unregister_application("Wait");
  cvn_unregister_application("Answer");
}

}  // namespace

extern "C" {

const char *cvn_channel_name(const struct cvn_channel *chan) { return chan ? chan->name.c_str() : ""; }

int cvn_channel_state(const struct cvn_channel *chan) { return chan ? chan->state.load() : CVN_STATE_DOWN; }

int cvn_answer(struct cvn_channel *chan) {
  if (!chan) return -1;
  std::lock_guard<std::mutex> g(chan->lock);
  // Calls placed by channel_originate are Up already, so for them the result mainly tells whether
  // the call is still alive.
  if (chan->hungup) return -1;
  chan->state = CVN_STATE_UP;
  return 0;
}

int cvn_check_hangup(struct cvn_channel *chan) {
  // No channel counts as hung up, so a loop that runs until hangup ends.
  if (!chan) return 1;
  std::lock_guard<std::mutex> g(chan->lock);
  return chan->hungup ? 1 : 0;
}

}  // extern "C"

namespace corvane {

std::string channel_originate(const std::string &peer, const std::string &application, const std::string &data,
                              const std::vector<std::pair<std::string, std::string>> &vars, std::string *why) {
  sip_peer p;
  if (peer.empty() || !sip_peer_find(peer, &p)) {
    *why = WHY_UNKNOWN_PEER;
    return "";
  }
  std::vector<std::string> apps = application_names();
  if (std::none_of(apps.begin(), apps.end(), [&](const std::string &a) { return ci_equal(a, application); })) {
    *why = WHY_NO_APPLICATION;
    return "";
  }
  auto chan = std::make_shared<cvn_channel>();
  chan->peer = p.name;
  chan->application = application;
  chan->data = data;
  call_table &t = calls();
  std::unique_lock<std::mutex> g(t.lock);
  join_finished(t, g);  // lets go of the lock a while: stopping is read after it
  if (t.stopping) {
    *why = WHY_STOPPING;
    return "";
  }
  if (const char *reached = bound_reached(t, p.name)) {
    *why = reached;
    return "";
  }
  char suffix[16];
  snprintf(suffix, sizeof(suffix), "%08x", ++t.sequence);
  chan->name = "SIP/" + p.name + "-" + suffix;
  for (const auto &[name, value] : vars) channel_var_set_quiet(chan.get(), name, value);
  chan->state = CVN_STATE_UP;  // a simulated call is answered at once
  t.live[chan->name] = chan;
  t.order.push_back(chan->name);
  std::string error;
  if (!start_call_thread(t, chan, &error)) {
    t.live.erase(chan->name);
    t.order.pop_back();
    g.unlock();
    channel_vars_forget(chan.get());
    cvn_log(LOG_WARNING, LOG_NO_THREAD, chan->name.c_str(), error.c_str());
    *why = WHY_NO_THREAD;
    return "";
  }
  return chan->name;
}

bool channel_info(const std::string &name, call_info *out) {
  call_table &t = calls();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.live.find(name);
  if (it == t.live.end()) return false;
  const cvn_channel &c = *it->second;
  *out = call_info{c.name, c.peer, c.state.load(), c.application, c.data, c.peer, c.peer};
  return true;
}

std::vector<call_info> channels_list(void) {
  call_table &t = calls();
  std::lock_guard<std::mutex> g(t.lock);
  std::vector<call_info> out;
  for (const std::string &name : t.order) {
    const cvn_channel &c = *t.live.at(name);
    out.push_back(call_info{c.name, c.peer, c.state.load(), c.application, c.data, c.peer, c.peer});
  }
  return out;
}

bool channel_queue_keys(const std::string &name, const std::string &keys) {
  std::shared_ptr<cvn_channel> chan;
  {
    call_table &t = calls();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.live.find(name);
    if (it == t.live.end()) return false;
    // The table's lock is let go before the channel's is taken. If the call ends in between, the
    // hungup test below refuses the keys.
    chan = it->second;
  }
  std::lock_guard<std::mutex> g(chan->lock);
  if (chan->hungup) return false;
  // k is tested first because strchr also finds the terminator for a zero byte. "1x#a" queues 1, #
  // and A; with 250 keys unread, just 6 of 10 more are kept. The result is true even if all were
  // dropped.
  for (char k : keys)
    if (k && strchr(DTMF_KEYS, k) && chan->keys.size() < KEYS_PENDING_MAX)
      chan->keys.push_back(static_cast<char>(toupper(static_cast<unsigned char>(k))));
  chan->wake.notify_all();
  return true;
}

size_t channel_queue_keys_from(const std::string &source, const std::string &keys) {
  std::vector<std::string> names;
  for (const call_info &c : channels_list()) {
    sip_peer p;
    if (!sip_peer_find(c.peer, &p)) continue;
    // An IPv6 host gets brackets, so "::1" with port 5060 compares as "[::1]:5060". The comparison
    // is of text, so source must be written the same way.
    const std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    if (host + ":" + std::to_string(p.port) == source) names.push_back(c.name);
  }
  size_t reached = 0;
  // A call may have ended since the list was taken; it is then not counted.
  for (const std::string &n : names)
    if (channel_queue_keys(n, keys)) ++reached;
  return reached;
}

int channel_wait_key(cvn_channel *chan, std::chrono::steady_clock::time_point until, char *key) {
  std::unique_lock<std::mutex> g(chan->lock);
  // A time already past does not block: it gives a key that is waiting, or 0.
  chan->wake.wait_until(g, until, [&] { return chan->hungup || !chan->keys.empty(); });
  // Hangup comes before queued keys, so any still unread are not handed out.
  if (chan->hungup) return -1;
  if (chan->keys.empty()) return 0;
  *key = chan->keys.front();
  chan->keys.pop_front();
  return 1;
}

std::string channel_peer_name(const cvn_channel *chan) { return chan ? chan->peer : std::string(); }

void channel_hangup(cvn_channel *chan) {
  if (!chan) return;
  std::lock_guard<std::mutex> g(chan->lock);
  chan->hungup = true;
  chan->wake.notify_all();
}

void channels_hangup_all(void) {
  call_table &t = calls();
  std::unique_lock<std::mutex> g(t.lock);
  t.stopping = true;
  for (auto &[name, chan] : t.live) channel_hangup(chan.get());
  t.idle.wait(g, [&] { return t.live.empty(); });
  std::list<std::thread> all;
  all.swap(t.threads);
  t.finished.clear();
  g.unlock();
  for (auto &th : all) th.join();
}

}  // namespace corvane

CORVANE_HOST_SERVICE(channels_service, "channels", 45, service_start, service_stop, nullptr);
