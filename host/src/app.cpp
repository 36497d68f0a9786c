// Dialplan applications by name, and the argument splitter and option parser they use. The
// registry knows which calls run each application, so that unregistering one can hang them up and
// wait for them: a module's code is never running on a call once its applications are gone.
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_internal.h"
#include "corvane/app.h"
#include "corvane/logger.h"
#include "msg_internal.h"

namespace {

constexpr const char *LOG_CALLS_HUNG_UP = "Hung up %zu call%s running application '%s' to unregister it\n";

// One run of an application: the call it runs on and the thread it runs on.
struct execution {
  cvn_channel *chan;
  std::thread::id thread;
};

// One registration; executions started under it keep it alive after it is unregistered.
struct app_entry {
  cvn_app_exec_fn execute;
  std::vector<execution> running;  // guarded by the registry's lock
};

struct app_registry {
  std::mutex lock;                // guards apps and every entry's running
  std::condition_variable ended;  // an execution has returned
  std::map<std::string, std::shared_ptr<app_entry>, corvane::ci_less> apps;
};

// Leaving the registry allocated keeps it usable by code that runs during static destruction at
// exit.
app_registry &apps() {
  static app_registry *r = new app_registry;  // never destroyed
  return *r;
}

// Takes an execution off its entry when it returns.
class execution_record {
 public:
  execution_record(app_registry &r, std::shared_ptr<app_entry> entry, cvn_channel *chan)
      : r_(r), entry_(std::move(entry)), chan_(chan) {}
  ~execution_record() {
    std::lock_guard<std::mutex> g(r_.lock);
    auto &running = entry_->running;
    const auto self = std::this_thread::get_id();
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const execution &e) { return e.chan == chan_ && e.thread == self; });
    if (it != running.end()) running.erase(it);
    r_.ended.notify_all();
  }
  execution_record(const execution_record &) = delete;
  execution_record &operator=(const execution_record &) = delete;

 private:
  app_registry &r_;
  std::shared_ptr<app_entry> entry_;
  cvn_channel *chan_;
};

// Whether every execution left runs on this thread (an application that unregisters itself
// cannot wait for its own return).
bool only_this_thread(const app_entry &entry) {
  const auto self = std::this_thread::get_id();
  return std::all_of(entry.running.begin(), entry.running.end(), [&](const execution &e) { return e.thread == self; });
}

}  // namespace

extern "C" {

int cvn_register_application2(const char *app, cvn_app_exec_fn execute, const char *, const char *, void *) {
  if (!app || !*app || !execute) return -1;
  app_registry &r = apps();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.apps.emplace(app, std::make_shared<app_entry>(app_entry{execute, {}})).second) {
    cvn_log(LOG_WARNING, "Application '%s' is already registered.\n", app);
    return -1;
  }
  return 0;
}

int cvn_unregister_application(const char *app) {
  if (!app) return -1;
  app_registry &r = apps();
  std::unique_lock<std::mutex> g(r.lock);
  auto it = r.apps.find(app);
  if (it == r.apps.end()) return -1;
  const std::shared_ptr<app_entry> entry = it->second;
  const std::string name = it->first;
  r.apps.erase(it);  // no execution starts from here on
  // An execution still on its entry has not returned, so its call is alive while it is hung up.
  const size_t hung_up = entry->running.size();
  for (const execution &e : entry->running) corvane::channel_hangup(e.chan);
  r.ended.wait(g, [&] { return only_this_thread(*entry); });
  g.unlock();
  if (hung_up) cvn_log(LOG_NOTICE, LOG_CALLS_HUNG_UP, hung_up, hung_up == 1 ? "" : "s", name.c_str());
  return 0;
}

int cvn_pbx_exec(struct cvn_channel *chan, const char *app, const char *data) {
  app_registry &r = apps();
  std::shared_ptr<app_entry> entry;
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = app ? r.apps.find(app) : r.apps.end();
    if (it != r.apps.end()) {
      entry = it->second;
      entry->running.push_back(execution{chan, std::this_thread::get_id()});
    }
  }
  if (!entry) {
    cvn_log(LOG_WARNING, "No application '%s'.\n", app ? app : "");
    return -1;
  }
  execution_record record(r, entry, chan);
  return entry->execute(chan, data ? data : "");
}

// Splits buf in place: array receives pointers into buf, which must outlive them. Delimiters
// inside quotes, parentheses or brackets don't split, and the last slot takes the whole remainder:
// "a,b,c" with arraylen 2 gives "a" and "b,c". An empty buf returns 0 and leaves array untouched,
// while "a," yields a second, empty argument.
unsigned int __cvn_app_separate_args(char *buf, char delim, int remove_chars, char **array, int arraylen) {
  if (!buf || !array || arraylen <= 0 || !*buf) return 0;
  unsigned int argc = 0;
  char *scan = buf;
  while (static_cast<int>(argc) < arraylen) {
    array[argc++] = scan;
    bool last = static_cast<int>(argc) == arraylen;
    int paren = 0;
    int bracket = 0;
    bool quoted = false;
    char *out = scan;  // compacting write position when characters are removed
    for (; *scan; ++scan) {
      char c = *scan;
      // An escaped character skips the tests below, so it neither splits nor changes the nesting.
      // With remove_chars, "a\,b" becomes the single argument "a,b".
      if (c == '\\' && scan[1]) {
        if (remove_chars) {
          *out++ = *++scan;
        } else {
          *out++ = c;
          *out++ = *++scan;
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        if (remove_chars) continue;
      } else if (!quoted) {
        if (c == '(')
          ++paren;
        else if (c == ')' && paren > 0)
          --paren;
        else if (c == '[')
          ++bracket;
        else if (c == ']' && bracket > 0)
          --bracket;
        else if (c == delim && !paren && !bracket && !last)
          break;
      }
      *out++ = c;
    }
    // Decided before the terminator is written: when nothing was removed, out equals scan and the
    // write overwrites the delimiter.
    bool more = *scan == delim && !last;
    char *next = more ? scan + 1 : scan;
    *out = '\0';
    if (!more) break;
    scan = next;
  }
  return argc;
}

// Parses optstr in place, leaving args pointing into it. If b takes an argument and a and c don't,
// "ab(5)c" sets three flags and stores "5" for b.
int cvn_app_parse_options(const struct cvn_app_option *options, struct cvn_flags *flags, char **args, char *optstr) {
  if (!options || !flags || !optstr) return -1;
  flags->flags = 0;
  // arg_index counts from one, with zero meaning no argument. Clearing the slots first lets a
  // caller tell an option given without parentheses, whose flag is set but whose slot stays null.
  for (int i = 0; i < CVN_APP_OPTIONS_SIZE; ++i)
    if (options[i].arg_index && args) args[options[i].arg_index - 1] = nullptr;
  for (char *s = optstr; *s;) {
    const unsigned char letter = static_cast<unsigned char>(*s++);
    // The bounds test comes before the table lookup, since a byte can exceed the table. An unknown
    // letter is only warned about, and the result is still 0.
    const cvn_app_option *opt = letter < CVN_APP_OPTIONS_SIZE && options[letter].flag ? &options[letter] : nullptr;
    if (!opt) {
      cvn_log(LOG_WARNING, "Don't know how to handle option '%c' in '%s'\n", letter, optstr);
      continue;
    }
    flags->flags |= opt->flag;
    if (opt->arg_index && *s == '(') {
      char *arg = ++s;
      int depth = 1;
      // Nested parentheses stay in the argument: only the one bringing depth back to zero ends it.
      for (; *s; ++s) {
        if (*s == '(')
          ++depth;
        else if (*s == ')' && --depth == 0)
          break;
      }
      // Without a closing parenthesis the argument runs to the end of the string, and s must stay
      // on the terminator for the outer loop to stop.
      if (*s) *s++ = '\0';
      if (args) args[opt->arg_index - 1] = arg;
    }
  }
  return 0;
}

}  // extern "C"

namespace corvane {

std::vector<std::string> application_names(void) {
  app_registry &r = apps();
  std::lock_guard<std::mutex> g(r.lock);
  std::vector<std::string> out;
  for (auto &[name, entry] : r.apps) out.push_back(name);
  return out;
}

}  // namespace corvane
