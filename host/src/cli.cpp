// The CLI registry and dispatcher. Handlers run without the registry lock (a handler may register
// or unregister entries); while one runs its entry is held, and unregistering a held entry waits
// until the call is over, so a module's handler never runs after its unload has returned.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "cli_internal.h"
#include "corvane/cli.h"

namespace corvane {
namespace {

// Keeps the registered commands and runs a typed line with the one whose words match the longest
// beginning of it. Registration has the handler fill in its entry, splits the command into words
// and refuses duplicates. cli_run and cli_completions find records under the registry lock, count
// a hold on them and call the handlers with the lock free. Dropping a hold wakes an unregistration
// that waits for the count to reach zero.
constexpr const char *NO_SUCH_COMMAND_TEXT =
    "No such command '%s' (type 'core show help %s' for other possible commands)\n";
constexpr const char *NO_USAGE_TEXT = "Invalid usage, but no usage information available.\n";
// Completion offers asked of one handler at most, so a handler that never says "no more" ends.
constexpr int MAX_GENERATED = 1000;

// Shared, so that a record taken out of the registry lives on until the last call using it has let
// go.
struct record {
  cvn_cli_entry *e;
  std::vector<std::string> words;  // the command's words, copied at registration
  int holds = 0;                   // calls in progress; guarded by the registry lock
};

struct registry {
  std::mutex lock;
  std::condition_variable released;
  std::vector<std::shared_ptr<record>> entries;  // guarded by lock
};

registry &reg() {
  static registry *r = new registry;  // outlives entries unregistered by exit handlers
  return *r;
}

// Records the calling thread is running a handler of; unregistering one of them from inside its
// own call cannot wait for that call.
thread_local std::vector<const record *> held_here;

bool words_equal(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool starts_with_nocase(const std::string &word, const std::string &prefix) {
  return word.size() >= prefix.size() && strncasecmp(word.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Whether the first `n` words of `a` and `b` match (both have at least n).
bool prefix_match(const std::vector<std::string> &a, const std::vector<std::string> &b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!words_equal(a[i], b[i])) return false;
  return true;
}

// A record held for one call: its entry stays registered-or-waited-for until this goes away.
class held_record {
 public:
  explicit held_record(std::shared_ptr<record> r) : r_(std::move(r)) {
    // the caller took the hold under the registry lock
    held_here.push_back(r_.get());
  }
  // Has to run on the thread that made the object, since held_here is per thread, and without the
  // registry lock held, since it takes that lock itself.
  ~held_record() {
    held_here.erase(std::find(held_here.begin(), held_here.end(), r_.get()));
    registry &g = reg();
    std::lock_guard<std::mutex> l(g.lock);
    --r_->holds;
    g.released.notify_all();
  }
  held_record(const held_record &) = delete;
  held_record &operator=(const held_record &) = delete;
  record *operator->() const { return r_.get(); }

 private:
  std::shared_ptr<record> r_;
};

// Holds the entry whose words match the longest prefix of `typed`; null when none does.
std::unique_ptr<held_record> hold_best_match(const std::vector<std::string> &typed) {
  registry &g = reg();
  std::lock_guard<std::mutex> l(g.lock);
  std::shared_ptr<record> best;
  for (const auto &r : g.entries) {
    if (r->words.size() > typed.size() || !prefix_match(r->words, typed, r->words.size())) continue;
    // Two matches cannot have the same length, as registration refuses the same words twice. "core
    // show help module show" picks "core show help" and leaves the last two words to it as
    // arguments.
    if (!best || r->words.size() > best->words.size()) best = r;
  }
  if (!best) return nullptr;
  // Counted under the same lock as the search, so an unregistration either hides the record from
  // the search or sees this hold.
  ++best->holds;
  return std::make_unique<held_record>(std::move(best));
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string vformat_text(const char *fmt, va_list ap) {
  va_list copy;
  // Formatting uses up a va_list, so the first try works on a copy and leaves ap for the second. n
  // does not count the terminator: 511 characters fit in small, while 512 take a second pass into
  // 513 bytes, of which resize drops the last.
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat_text(fmt, ap);
  va_end(ap);
  return s;
}

// Asks a handler for its completions of word `pos` (the typed words are `words`).
void generate(record &r, const std::string &line, const std::vector<std::string> &words, int pos,
              std::set<std::string> &out) {
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const std::string &partial = words[static_cast<size_t>(pos)];
  // Each round asks for offer number n, until the handler returns null. The offer must come from
  // malloc, as it is freed here; repeats vanish in the set. The descriptor is -1, so text a
  // handler prints through cvn_cli is dropped.
  for (int n = 0; n < MAX_GENERATED; ++n) {
    cvn_cli_args a{-1, static_cast<int>(words.size()), argv.data(), line.c_str(), partial.c_str(), pos, n};
    char *offer = r.e->handler(r.e, CLI_GENERATE, &a);
    if (!offer) break;
    out.insert(offer);
    free(offer);
  }
}

}  // namespace

std::vector<std::string> cli_split(const std::string &line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, quoted = false;
  for (char c : line) {
    // Quotes are dropped and only switch the meaning of blanks: a"b c"d is the one word "ab cd".
    // Setting in_word here lets an empty pair of quotes count as an empty word. An unclosed quote
    // runs to the end of the line, and a quote cannot be escaped.
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

void cli_write(int fd, const std::string &text) {
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE. send works on
    // sockets only, so a terminal, pipe or file falls through to write.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up without telling the caller; the rest of the text is lost.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int cli_run(const char *line, int fd) {
  std::string text = trim(line ? line : "");
  std::vector<std::string> typed = cli_split(text);
  if (typed.empty()) return CLI_RESULT_SUCCESS;
  std::unique_ptr<held_record> r = hold_best_match(typed);
  if (!r) {
    cli_write(fd, format_text(NO_SUCH_COMMAND_TEXT, text.c_str(), text.c_str()));
    return CLI_RESULT_NO_SUCH_COMMAND;
  }
  std::vector<const char *> argv;
  // The pointers lead into typed, so they are good for this call only. The null at the end is not
  // part of argc.
  for (const std::string &w : typed) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  cvn_cli_args a{fd, static_cast<int>(typed.size()), argv.data(), text.c_str(), "", 0, 0};
  cvn_cli_entry *e = (*r)->e;
  char *res = e->handler(e, CLI_HANDLER, &a);
  // Results are compared as pointers, not as text, and any but the two special ones counts as
  // success. r still holds the entry here, so e->usage can be read.
  if (res == CLI_SHOWUSAGE) {
    cli_write(fd, e->usage ? e->usage : NO_USAGE_TEXT);
    return CLI_RESULT_SHOWUSAGE;
  }
  return res == CLI_FAILURE ? CLI_RESULT_FAILURE : CLI_RESULT_SUCCESS;
}

std::vector<std::string> cli_completions(const std::string &line) {
  std::vector<std::string> words = cli_split(line);
  // A blank at the end starts a new, empty word: "module re" completes word 1 from "re", while
  // "module reload " completes word 2 from nothing.
  if (line.empty() || line.back() == ' ' || line.back() == '\t') words.emplace_back();
  const size_t pos = words.size() - 1;
  const std::string &partial = words[pos];
  std::set<std::string> out;
  std::vector<std::shared_ptr<record>> generators;
  {
    registry &g = reg();
    std::lock_guard<std::mutex> l(g.lock);
    for (const auto &r : g.entries) {
      // A command longer than pos offers its own word there, as "module reload" offers "reload"
      // for "module re". A command wholly typed already can only be asked for its arguments, so it
      // is held and called once the lock is free.
      if (r->words.size() > pos) {
        if (prefix_match(r->words, words, pos) && starts_with_nocase(r->words[pos], partial)) out.insert(r->words[pos]);
      } else if (prefix_match(r->words, words, r->words.size())) {
        ++r->holds;
        generators.push_back(r);
      }
    }
  }
  for (auto &r : generators) {
    held_record h(r);
    generate(*r, line, words, static_cast<int>(pos), out);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<cli_entry_info> cli_entries(void) {
  registry &g = reg();
  std::vector<cli_entry_info> out;
  {
    std::lock_guard<std::mutex> l(g.lock);
    // Texts are copied while the lock keeps each entry registered, so the list stays good if a
    // module leaves afterwards.
    for (const auto &r : g.entries)
      out.push_back(cli_entry_info{r->e->command, r->e->summary ? r->e->summary : "", r->e->usage ? r->e->usage : ""});
  }
  std::sort(out.begin(), out.end(),
            [](const cli_entry_info &a, const cli_entry_info &b) { return a.command < b.command; });
  return out;
}

}  // namespace corvane

extern "C" {

int cvn_cli_register(struct cvn_cli_entry *e) {
  if (!e || !e->handler) return -1;
  corvane::registry &g = corvane::reg();
  {
    std::lock_guard<std::mutex> l(g.lock);
    if (std::any_of(g.entries.begin(), g.entries.end(), [e](const auto &r) { return r->e == e; })) return -1;
  }
  cvn_cli_args init{-1, 0, nullptr, "", "", 0, 0};
  // Called without the lock, as a handler may use the registry. If another thread adds the same
  // entry meanwhile, the comparison of words below refuses this one.
  e->handler(e, CLI_INIT, &init);
  if (!e->command) return -1;
  auto r = std::make_shared<corvane::record>();
  r->e = e;
  r->words = corvane::cli_split(e->command);
  if (r->words.empty()) return -1;
  if (!e->summary || !*e->summary) e->summary = e->command;
  std::lock_guard<std::mutex> l(g.lock);
  for (const auto &other : g.entries)
    if (other->words.size() == r->words.size() && corvane::prefix_match(other->words, r->words, r->words.size()))
      return -1;
  e->host_private = r.get();
  g.entries.push_back(std::move(r));
  return 0;
}

int cvn_cli_unregister(struct cvn_cli_entry *e) {
  corvane::registry &g = corvane::reg();
  std::unique_lock<std::mutex> l(g.lock);
  auto it = std::find_if(g.entries.begin(), g.entries.end(), [e](const auto &r) { return r->e == e; });
  if (it == g.entries.end()) return -1;
  std::shared_ptr<corvane::record> r = *it;
  // Taken out before the wait, so no new call can find the record and the number of holds can only
  // fall.
  g.entries.erase(it);
  e->host_private = nullptr;
  const bool mine =
      std::find(corvane::held_here.begin(), corvane::held_here.end(), r.get()) != corvane::held_here.end();
  if (!mine) g.released.wait(l, [&r] { return r->holds == 0; });
  return 0;
}

int cvn_cli_register_multiple(struct cvn_cli_entry *e, int len) {
  int res = 0;
  // Goes on after a failure, so on -1 some of the entries may be registered.
  for (int i = 0; i < len; ++i)
    if (cvn_cli_register(&e[i])) res = -1;
  return res;
}

int cvn_cli_unregister_multiple(struct cvn_cli_entry *e, int len) {
  int res = 0;
  for (int i = 0; i < len; ++i)
    if (cvn_cli_unregister(&e[i])) res = -1;
  return res;
}

void cvn_cli(int fd, const char *fmt, ...) {
  if (!fmt) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = corvane::vformat_text(fmt, ap);
  va_end(ap);
  corvane::cli_write(fd, text);
}

}  // extern "C"
