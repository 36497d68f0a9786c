// Host-private: running CLI lines against the registered entries, completion for the console,
// and the host's own commands.
#pragma once

#include <string>
#include <vector>

#include "corvane/cli.h"

namespace corvane {

// What cli_run reports.
enum cli_result {
  CLI_RESULT_NO_SUCH_COMMAND = -1,
  CLI_RESULT_SUCCESS = 0,
  CLI_RESULT_SHOWUSAGE = 1,
  CLI_RESULT_FAILURE = 2,
};

// Splits a line into words at blanks; double quotes keep blanks inside one word.
std::vector<std::string> cli_split(const std::string &line);

// Runs one line: the entry whose command words match the longest prefix of the typed words gets
// every typed word. Prints its usage when it answers CLI_SHOWUSAGE, and a "No such command" line
// when nothing matches. A blank line does nothing and succeeds. Output goes to `fd`.
int cli_run(const char *line, int fd);

// Completions of the last word of `line` (the text up to the cursor; a trailing blank starts a
// new, empty word): the next command words of matching entries and, past an entry's own words,
// what its handler generates. Sorted, without repeats.
std::vector<std::string> cli_completions(const std::string &line);

struct cli_entry_info {
  std::string command;
  std::string summary;
  std::string usage;
};
// Every registered entry, sorted by command.
std::vector<cli_entry_info> cli_entries(void);

// Writes all of `text` to `fd`; output to a descriptor that has gone away is dropped.
void cli_write(int fd, const std::string &text);

// What "core stop now" calls to stop the host; without one the command says it cannot.
void cli_stop_handler_set(void (*fn)(void));

// Registers and unregisters the host's own commands (a host service does this at start and stop).
int cli_host_commands_register(void);
void cli_host_commands_unregister(void);

// The first step of every host CLI handler: at CLI_INIT it names the entry's command and usage;
// true when the call is CLI_HANDLER, the command to run.
inline bool init_or_run(cvn_cli_entry *e, int cmd, const char *command, const char *usage) {
  if (cmd == CLI_INIT) {
    e->command = command;
    e->usage = usage;
  }
  return cmd == CLI_HANDLER;
}

}  // namespace corvane
