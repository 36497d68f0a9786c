// Dialplan applications by name, and the argument splitter and option parser they use.
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/app.h"
#include "corvane/logger.h"
#include "msg_internal.h"

namespace {

struct app_registry {
  std::mutex lock;  // guards apps
  std::map<std::string, cvn_app_exec_fn, corvane::ci_less> apps;
};

// Leaving the registry allocated keeps it usable by code that runs during static destruction at
// exit.
app_registry &apps() {
  static app_registry *r = new app_registry;  // never destroyed
  return *r;
}

}  // namespace

extern "C" {

int cvn_register_application2(const char *app, cvn_app_exec_fn execute, const char *, const char *, void *) {
  if (!app || !*app || !execute) return -1;
  app_registry &r = apps();
  std::lock_guard<std::mutex> g(r.lock);
  // emplace leaves an existing entry alone, so the first registration of a name wins and a
  // duplicate gets -1.
  if (!r.apps.emplace(app, execute).second) {
    cvn_log(LOG_WARNING, "Application '%s' is already registered.\n", app);
    return -1;
  }
  return 0;
}

int cvn_unregister_application(const char *app) {
  if (!app) return -1;
  app_registry &r = apps();
  std::lock_guard<std::mutex> g(r.lock);
  return r.apps.erase(app) ? 0 : -1;
}

// The lock covers only the lookup. The application runs after its release, so it can take long, or
// call back into this registry, without deadlocking on the non-recursive mutex. A null data
// reaches it as an empty string.
int cvn_pbx_exec(struct cvn_channel *chan, const char *app, const char *data) {
  cvn_app_exec_fn fn = nullptr;
  {
    app_registry &r = apps();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = app ? r.apps.find(app) : r.apps.end();
    if (it != r.apps.end()) fn = it->second;
  }
  if (!fn) {
    cvn_log(LOG_WARNING, "No application '%s'.\n", app ? app : "");
    return -1;
  }
  return fn(chan, data ? data : "");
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
  // Names are copied under the lock, so the caller can walk them while applications come and go.
  std::vector<std::string> out;
  for (auto &[name, fn] : r.apps) out.push_back(name);
  return out;
}

}  // namespace corvane
