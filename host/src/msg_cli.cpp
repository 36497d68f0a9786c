// The host's CLI commands for its dialplan and database: "dialplan show [context]",
// "dialplan read <FUNCTION(args)>" and "database show [family]". Registered by a host service at
// start.
#include <string>
#include <vector>

#include "cli_internal.h"
#include "corvane/cli.h"
#include "corvane/pbx.h"
#include "db_internal.h"
#include "dialplan_internal.h"
#include "host_services.h"
#include "msg_internal.h"

namespace {

// What the commands print.
constexpr const char *DIALPLAN_CONTEXT = "[ Context '%s' created by '%s' ]\n";
// Both exten prefixes are 26 columns wide (2 spaces, 20 for the name, 4 for the arrow or blanks),
// so later priorities line up under the first. Change the two together.
constexpr const char *DIALPLAN_EXTEN_FIRST = "  %-20s => ";
constexpr const char *DIALPLAN_EXTEN_NEXT = "  %-20s    ";
constexpr const char *DIALPLAN_HINT = "hint: %-40s [%s]\n";
// The label sits directly after the dot and brings its own leading space: priority 1 labelled
// "start" prints "1. [start] App(data) [registrar]", an unlabelled one "1. App(data) [registrar]".
constexpr const char *DIALPLAN_PRIORITY = "%d.%s %s(%s) [%s]\n";
constexpr const char *DIALPLAN_TOTAL = "-= %d extensions (%d priorities) in %d contexts. =-\n";
constexpr const char *DIALPLAN_NO_CONTEXT = "There is no existence of '%s' context\n";
constexpr const char *FUNCTION_VALUE = "%s\n";
constexpr const char *FUNCTION_UNREADABLE = "Unable to read '%s'.\n";
constexpr size_t FUNCTION_VALUE_SIZE = 1024;
constexpr const char *DATABASE_LINE = "%-50s: %-25s\n";
constexpr const char *DATABASE_TOTAL = "%zu results found.\n";

using corvane::init_or_run;

char *handle_dialplan_show(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  // When init_or_run returns false the call ends here, before `a` is read.
  if (!init_or_run(e, cmd, "dialplan show",
                   "Usage: dialplan show [context]\n       Shows the dialplan, or one context of it.\n"))
    return nullptr;
  if (a->argc > 3) return CLI_SHOWUSAGE;
  // argv counts the command words too, so the optional context is argv[2] and argc is then 3.
  std::string wanted = a->argc == 3 ? a->argv[2] : "";
  std::vector<corvane::dialplan_context_copy> contexts = corvane::dialplan_copy(wanted);
  // Only a named context that yields nothing is an error; with no name given, an empty result
  // still prints a total line of zeros.
  if (!wanted.empty() && contexts.empty()) {
    cvn_cli(a->fd, DIALPLAN_NO_CONTEXT, wanted.c_str());
    return CLI_FAILURE;
  }
  int extens = 0, prios = 0;
  for (const corvane::dialplan_context_copy &c : contexts) {
    cvn_cli(a->fd, DIALPLAN_CONTEXT, c.name.c_str(), c.registrar.c_str());
    // Reset for each context, so an exten present in two contexts counts twice in the total.
    std::string last;
    for (const corvane::priority_copy &p : c.priorities) {
      // Compares with the previous row only, so rows of one exten must be adjacent. Rows 100, 100,
      // 200 give 2 extensions and 3 priorities.
      bool first = last.empty() || !corvane::ci_equal(last, p.exten);
      if (first) ++extens;
      ++prios;
      last = p.exten;
      std::string quoted = "'" + p.exten + "'";
      cvn_cli(a->fd, first ? DIALPLAN_EXTEN_FIRST : DIALPLAN_EXTEN_NEXT, first ? quoted.c_str() : "");
      // Priority -1 marks a hint, whose text is in `app`. It has already been counted in `prios`.
      if (p.priority == -1) {
        cvn_cli(a->fd, DIALPLAN_HINT, p.app.c_str(), p.registrar.c_str());
      } else {
        std::string label = p.label.empty() ? "" : " [" + p.label + "]";
        cvn_cli(a->fd, DIALPLAN_PRIORITY, p.priority, label.c_str(), p.app.c_str(), p.data.c_str(),
                p.registrar.c_str());
      }
    }
    cvn_cli(a->fd, "\n");
  }
  cvn_cli(a->fd, DIALPLAN_TOTAL, extens, prios, static_cast<int>(contexts.size()));
  return CLI_SUCCESS;
}

char *handle_dialplan_read(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(
          e, cmd, "dialplan read",
          "Usage: dialplan read <FUNCTION(args)>\n       Prints what a dialplan function reads, without a channel.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  char value[FUNCTION_VALUE_SIZE];
  // The function runs with a null channel, and `value` is printed only when the read returns 0.
  if (cvn_func_read(nullptr, a->argv[2], value, sizeof value) != 0) {
    cvn_cli(a->fd, FUNCTION_UNREADABLE, a->argv[2]);
    return CLI_FAILURE;
  }
  cvn_cli(a->fd, FUNCTION_VALUE, value);
  return CLI_SUCCESS;
}

char *handle_database_show(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "database show",
                   "Usage: database show [family]\n       Shows the host database, or one family of it.\n"))
    return nullptr;
  if (a->argc > 3) return CLI_SHOWUSAGE;
  std::map<std::string, std::string> entries = corvane::db_dump(a->argc == 3 ? a->argv[2] : "");
  // The map iterates in key order, so the listing is sorted by key.
  for (const auto &[key, value] : entries) cvn_cli(a->fd, DATABASE_LINE, key.c_str(), value.c_str());
  // Unlike an unknown dialplan context, a family without entries prints a total of 0 and still
  // succeeds.
  cvn_cli(a->fd, DATABASE_TOTAL, entries.size());
  return CLI_SUCCESS;
}

// Start and stop both pass this table and take its length from sizeof, so a new command needs only
// a new row here.
cvn_cli_entry msg_cli_entries[] = {
    CVN_CLI_DEFINE(handle_dialplan_show, "Show the dialplan"),
    CVN_CLI_DEFINE(handle_dialplan_read, "Read a dialplan function"),
    CVN_CLI_DEFINE(handle_database_show, "Show the host database"),
};

int cli_service_start(const corvane::host_paths &) {
  cvn_cli_register_multiple(msg_cli_entries, sizeof(msg_cli_entries) / sizeof(msg_cli_entries[0]));
  return 0;
}

void cli_service_stop(void) {
  cvn_cli_unregister_multiple(msg_cli_entries, sizeof(msg_cli_entries) / sizeof(msg_cli_entries[0]));
}

}  // namespace

CORVANE_HOST_SERVICE(msg_cli_service, "dialplan_cli", 25, cli_service_start, cli_service_stop, nullptr);
