// The host's own CLI commands: version, help, the module commands, reload and stop. They are
// registered by a host service, so they come and go with the host's other services.
#include <atomic>
#include <cstring>

#include "cli_internal.h"
#include "config_hooks.h"
#include "corvane/cli.h"
#include "host_services.h"
#include "module_loader.h"

#ifndef CORVANE_VERSION
// Provides the console's built-in commands, whose handlers work on the module loader, the host's
// services and the command registry. A handler passes the registry's set-up call to init_or_run,
// checks the number of words, does its work, prints the outcome and returns a status. The whole
// table is registered when the service starts and taken out when it stops. Stopping the host works
// only after a function has been set through cli_stop_handler_set.
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane {
namespace {

// What the host's commands print.
constexpr const char *VERSION_TEXT = "Corvane %s\n";
constexpr const char *HELP_LINE = "%-40s %s\n";
constexpr const char *HELP_NONE = "No such command '%s'.\n";
constexpr const char *MODULE_SHOW_HEADER = "%-30s %-40s %-10s %s\n";
constexpr const char *MODULE_SHOW_LINE = "%-30s %-40s %-10d %u\n";
constexpr const char *MODULE_SHOW_COUNT = "%zu modules loaded\n";
constexpr const char *MODULE_LOADED = "Loaded %s\n";
constexpr const char *MODULE_LOAD_FAILED = "Unable to load module %s: %s\n";
constexpr const char *MODULE_UNLOADED = "Unloaded %s\n";
constexpr const char *MODULE_NOT_LOADED = "No module named '%s' is loaded.\n";
constexpr const char *MODULE_RELOADED = "Module '%s' reloaded successfully.\n";
constexpr const char *MODULE_RELOAD_FAILED = "The module '%s' reported a reload failure.\n";
constexpr const char *STOPPING = "Stopping now.\n";
constexpr const char *CANNOT_STOP = "This host cannot be stopped from here.\n";

// Null until a stop function is set. Atomic, so it can be set on one thread while a command reads
// it on another.
std::atomic<void (*)(void)> stop_handler{nullptr};

// Fills in command and usage on CLI_INIT; true when the caller is to go on and run.
char *handle_core_show_version(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "core show version", "Usage: core show version\n       Shows the host's version.\n"))
    return nullptr;
  // The dispatcher matches just the beginning of a line, so "core show version now" also gets
  // here, with argc 4, and has to be refused.
  if (a->argc != 3) return CLI_SHOWUSAGE;
  cvn_cli(a->fd, VERSION_TEXT, CORVANE_VERSION);
  return CLI_SUCCESS;
}

// Lists the commands that start with the given words; one that names a command exactly shows
// that command's usage.
char *handle_core_show_help(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "core show help",
                   "Usage: core show help [topic]\n"
                   "       Lists the commands, or those that start with the topic's words.\n"))
    return nullptr;
  // Skips the three words of the command itself; with nothing after them the topic is empty and
  // every command is listed.
  std::vector<std::string> topic(a->argv + 3, a->argv + a->argc);
  std::string wanted;
  for (const std::string &w : topic) wanted += (wanted.empty() ? "" : " ") + w;
  std::vector<cli_entry_info> entries = cli_entries();
  for (const cli_entry_info &info : entries) {
    // This pass comes first, so a command that is also the beginning of longer ones shows its
    // usage and not a list. "core show help module show" ends here, while "core show help module"
    // goes on to list the module commands.
    if (!wanted.empty() && cli_split(info.command) == topic) {
      cli_write(a->fd, info.usage);
      return CLI_SUCCESS;
    }
  }
  bool any = false;
  for (const cli_entry_info &info : entries) {
    std::vector<std::string> words = cli_split(info.command);
    // The size test comes first because std::equal reads as many words as the topic has, which
    // would run past the end of a shorter command.
    if (words.size() < topic.size() || !std::equal(topic.begin(), topic.end(), words.begin())) continue;
    cvn_cli(a->fd, HELP_LINE, info.command.c_str(), info.summary.c_str());
    any = true;
  }
  if (!any) cvn_cli(a->fd, HELP_NONE, wanted.c_str());
  return CLI_SUCCESS;
}

char *handle_module_show(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "module show", "Usage: module show\n       Lists the loaded modules.\n")) return nullptr;
  if (a->argc != 2) return CLI_SHOWUSAGE;
  std::vector<module_summary> modules = module_list();
  cvn_cli(a->fd, MODULE_SHOW_HEADER, "Module", "Description", "Use Count", "Flags");
  for (const module_summary &m : modules)
    cvn_cli(a->fd, MODULE_SHOW_LINE, m.name.c_str(), m.description.c_str(), m.use_count, m.flags);
  cvn_cli(a->fd, MODULE_SHOW_COUNT, modules.size());
  return CLI_SUCCESS;
}

// Offers loaded module names as the third word.
char *complete_module_name(const cvn_cli_args *a) {
  if (a->pos != 2) return nullptr;
  int seen = 0;
  // Called again with n one higher each time, so it counts the matches from the start and returns
  // match number n; seen goes up on a match only. The name is duplicated because the caller frees
  // it.
  for (const module_summary &m : module_list())
    if (m.name.compare(0, strlen(a->word), a->word) == 0 && seen++ == a->n) return strdup(m.name.c_str());
  return nullptr;
}

char *handle_module_reload(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  // Completion is answered before init_or_run, as the result here is an offered name and not a
  // status.
  if (cmd == CLI_GENERATE) return complete_module_name(a);
  if (!init_or_run(e, cmd, "module reload", "Usage: module reload <module>\n       Reloads one module.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  switch (module_reload(a->argv[2])) {
    case module_status::ok:
      cvn_cli(a->fd, MODULE_RELOADED, a->argv[2]);
      return CLI_SUCCESS;
    case module_status::not_found:
      cvn_cli(a->fd, MODULE_NOT_LOADED, a->argv[2]);
      return CLI_FAILURE;
    // The module is loaded but did not reload, or some other status came back; only a module that
    // was not found gets a message of its own.
    default:
      cvn_cli(a->fd, MODULE_RELOAD_FAILED, a->argv[2]);
      return CLI_FAILURE;
  }
}

char *handle_module_load(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "module load",
                   "Usage: module load <file>\n       Loads a module file from the module directory.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  std::string why;
  if (module_load(a->argv[2], &why) != module_status::ok) {
    cvn_cli(a->fd, MODULE_LOAD_FAILED, a->argv[2], why.c_str());
    return CLI_FAILURE;
  }
  cvn_cli(a->fd, MODULE_LOADED, a->argv[2]);
  return CLI_SUCCESS;
}

char *handle_module_unload(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (cmd == CLI_GENERATE) return complete_module_name(a);
  if (!init_or_run(e, cmd, "module unload", "Usage: module unload <module>\n       Unloads one module.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  if (module_unload(a->argv[2]) != module_status::ok) {
    cvn_cli(a->fd, MODULE_NOT_LOADED, a->argv[2]);
    return CLI_FAILURE;
  }
  cvn_cli(a->fd, MODULE_UNLOADED, a->argv[2]);
  return CLI_SUCCESS;
}

char *handle_reload(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "reload", "Usage: reload\n       Reloads the host's services, then every module.\n"))
    return nullptr;
  if (a->argc != 1) return CLI_SHOWUSAGE;
  {
    // The block ends the life of in_reload as soon as the services are done, before any module is
    // reloaded.
    corvane::host_reload_scope in_reload;
    host_services_reload();
  }
  std::vector<std::string> failed = module_reload_all();
  // Each failure is named, and a single one makes the whole command fail, though the services have
  // been reloaded by then.
  for (const std::string &name : failed) cvn_cli(a->fd, MODULE_RELOAD_FAILED, name.c_str());
  return failed.empty() ? CLI_SUCCESS : CLI_FAILURE;
}

char *handle_core_stop_now(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "core stop now",
                   "Usage: core stop now\n       Unloads every module and stops the host at once.\n"))
    return nullptr;
  if (a->argc != 3) return CLI_SHOWUSAGE;
  // Read once, so the pointer tested is the one called even if it is changed in between.
  void (*stop)(void) = stop_handler.load();
  if (!stop) {
    cvn_cli(a->fd, "%s", CANNOT_STOP);
    return CLI_FAILURE;
  }
  // Written before the call, so the user sees it even if stop ends the process. This entry is held
  // while stop runs: another thread that unregisters it waits for this handler to return, so stop
  // must not wait for such a thread.
  cvn_cli(a->fd, "%s", STOPPING);
  stop();
  return CLI_SUCCESS;
}

// Not const, as registration writes to the entries; the registry keeps pointers to them, so the
// table has to outlive their registration.
cvn_cli_entry host_cli[] = {
    CVN_CLI_DEFINE(handle_core_show_version, "Show the host's version"),
    CVN_CLI_DEFINE(handle_core_show_help, "Display help list, or help on the commands of a topic"),
    CVN_CLI_DEFINE(handle_module_show, "List the loaded modules"),
    CVN_CLI_DEFINE(handle_module_reload, "Reload one module"),
    CVN_CLI_DEFINE(handle_module_load, "Load a module file"),
    CVN_CLI_DEFINE(handle_module_unload, "Unload one module"),
    CVN_CLI_DEFINE(handle_reload, "Reload the host's services and every module"),
    CVN_CLI_DEFINE(handle_core_stop_now, "Stop the host at once"),
};
constexpr int HOST_CLI_COUNT = sizeof host_cli / sizeof host_cli[0];

// Fits the registration to the signature a service start needs; the paths are not used.
int cli_service_start(const host_paths &) { return cli_host_commands_register(); }

}  // namespace

// A null fn takes the function away again, and "core stop now" then refuses.
void cli_stop_handler_set(void (*fn)(void)) { stop_handler.store(fn); }

int cli_host_commands_register(void) { return cvn_cli_register_multiple(host_cli, HOST_CLI_COUNT); }
// Waits for calls of these commands still running on other threads, so they are over when it
// returns.
void cli_host_commands_unregister(void) { cvn_cli_unregister_multiple(host_cli, HOST_CLI_COUNT); }

}  // namespace corvane

CORVANE_HOST_SERVICE(cli_service, "cli", 0, corvane::cli_service_start, corvane::cli_host_commands_unregister, nullptr);
