// The corvane program: runs the host in the foreground, or runs one command in a running host.
//
//   corvane --config DIR --data DIR [--console]
//   corvane --data DIR --exec "COMMAND"
//   corvane --data DIR --complete "LINE"
//
// The host starts its services, loads the modules corvane.conf names, reports itself fully booted
// and serves the control socket (and the console) until SIGTERM, SIGINT, "core stop now" or the
// console's end; it then unloads every module in reverse load order, stops its services, removes
// the socket and exits 0.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "channel_internal.h"
#include "cli_internal.h"
#include "console.h"
#include "control_socket.h"
#include "corvane/logger.h"
#include "corvane/module.h"
#include "host_boot.h"
#include "host_dirs.h"
#include "host_services.h"
#include "module_loader.h"

namespace {

constexpr const char *USAGE_TEXT =
    "Usage: corvane --config DIR --data DIR [--console]\n"
    "       corvane --data DIR --exec \"COMMAND\"\n"
    "       corvane --data DIR --complete \"LINE\"\n"
    "       corvane --help | --version\n"
    "--exec exits 0 when the command ran and succeeded, 1 otherwise.\n";
constexpr const char *VERSION_TEXT = "Corvane " CORVANE_VERSION "\nres_moravi_phone " MORAVI_MODULE_VERSION "\n";
constexpr const char *CONFIG_DIR_MISSING_TEXT = "The configuration directory %s does not exist.\n";
constexpr const char *BOOTED_TEXT = "Corvane is fully booted.\n";
constexpr const char *STOPPING_TEXT = "Corvane is stopping.\n";
constexpr const char *DATA_DIR_FAILED_TEXT = "Unable to create the data directory %s: %s\n";
constexpr const char *SOCKET_FAILED_TEXT = "Unable to open the control socket: %s\n";
constexpr const char *SOCKET_IN_DATA_DIR_TEXT =
    "Unable to open the control socket %s in the data directory %s: %s (the data directory must be writable)\n";
constexpr const char *SERVICES_FAILED_TEXT = "The host's services failed to start\n";

struct options {
  std::string config_dir;
  std::string data_dir;
  std::string exec;
  bool has_exec = false;
  std::string complete;
  bool has_complete = false;
  bool console = false;
  bool help = false;
  bool version = false;
};

bool parse_args(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string *dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (arg == "--config") {
      if (!value(&o->config_dir)) return false;
    } else if (arg == "--data") {
      if (!value(&o->data_dir)) return false;
    } else if (arg == "--exec") {
      if (!value(&o->exec)) return false;
      o->has_exec = true;
    } else if (arg == "--complete") {
      if (!value(&o->complete)) return false;
      o->has_complete = true;
    } else if (arg == "--console") {
      o->console = true;
    } else if (arg == "--help" || arg == "-h") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    } else {
      return false;
    }
  }
  if (o->help || o->version) return true;
  if (o->data_dir.empty() || (o->has_exec && o->has_complete)) return false;
  return o->has_exec || o->has_complete || !o->config_dir.empty();
}

// Written by anything that asks the host to stop; the main thread waits on the other end.
int stop_pipe[2] = {-1, -1};

void request_stop(void) {
  char c = 0;
  ssize_t ignored = write(stop_pipe[1], &c, 1);
  (void)ignored;
}

// Waits for SIGTERM or SIGINT (blocked in every thread and read here) or a stop request.
void wait_for_stop(int sigfd) {
  for (;;) {
    pollfd p[2] = {{sigfd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents || p[1].revents) return;
  }
}

std::string absolute(const std::string &dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  return ec ? dir : p.lexically_normal().string();
}

int run_host(const options &o) {
  // Before any thread exists, so that every thread inherits the mask and only the main thread
  // ever sees the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (sigfd < 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;

  // Whatever the host and its modules create (database, secrets, spools, served files) is their
  // owner's alone, whatever umask the host was started with.
  umask(077);
  corvane::host_paths paths{absolute(o.config_dir), absolute(o.data_dir)};
  std::error_code config_ec;
  if (!std::filesystem::is_directory(paths.config_dir, config_ec)) {
    fprintf(stderr, CONFIG_DIR_MISSING_TEXT, paths.config_dir.c_str());
    return 1;
  }
  // A data directory the host creates is its own alone: it will hold generated secrets.
  std::error_code ec;
  if (std::filesystem::create_directories(paths.data_dir, ec))
    std::filesystem::permissions(paths.data_dir, std::filesystem::perms::owner_all, ec);
  if (ec) {
    fprintf(stderr, DATA_DIR_FAILED_TEXT, paths.data_dir.c_str(), ec.message().c_str());
    return 1;
  }
  corvane::dirs_set_config(paths.config_dir);
  corvane::dirs_set_data(paths.data_dir);

  corvane::control_server control;
  std::string why;
  const std::string socket_path = corvane::control_socket_path(paths.data_dir);
  if (!control.bind_path(socket_path, &why)) {
    fprintf(stderr, SOCKET_IN_DATA_DIR_TEXT, socket_path.c_str(), paths.data_dir.c_str(), why.c_str());
    return 1;
  }
  if (corvane::host_services_start(paths) != 0) {
    cvn_log(LOG_ERROR, "%s", SERVICES_FAILED_TEXT);
    return 1;
  }
  corvane::cli_stop_handler_set(request_stop);
  int status = 0;
  if (corvane::host_boot_modules() != 0) {
    status = 1;
  } else {
    corvane::options_set(CVN_OPT_FLAG_FULLY_BOOTED);
    cvn_log(LOG_NOTICE, "%s", BOOTED_TEXT);
    if (!control.listen_and_serve(&why)) {
      fprintf(stderr, SOCKET_FAILED_TEXT, why.c_str());
      status = 1;
    } else {
      corvane::console con(request_stop);
      if (!o.console || con.start()) wait_for_stop(sigfd);
      cvn_log(LOG_NOTICE, "%s", STOPPING_TEXT);
      con.stop();
    }
  }
  control.stop();
  corvane::cli_stop_handler_set(nullptr);
  corvane::options_clear(CVN_OPT_FLAG_FULLY_BOOTED);
  corvane::channels_hangup_all();  // no call runs a module's application while it is unloaded
  corvane::module_unload_all();
  corvane::host_services_stop();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse_args(argc, argv, &o)) {
    fputs(USAGE_TEXT, stderr);
    return 2;
  }
  if (o.help) {
    fputs(USAGE_TEXT, stdout);
    return 0;
  }
  if (o.version) {
    fputs(VERSION_TEXT, stdout);
    return 0;
  }
  if (o.has_exec) return corvane::control_exec(o.data_dir, o.exec);
  if (o.has_complete) return corvane::control_complete(o.data_dir, o.complete);
  return run_host(o);
}
