// The corvane program as an end-to-end test runs it: fresh temporary configuration and data
// directories, its output captured in a file, boot awaited by polling its control socket, commands
// run with `--exec`, and a stop by its own process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// The line the module logs once it has loaded.
constexpr const char *kModuleStarted = "Moravi Phone Module Started";

// A UDP port on 127.0.0.1 that was free a moment ago, outside the range the kernel hands out
// for port 0, so that no other program takes it before the host binds it.
int free_udp_port();
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

struct exec_result {
  int status;  // the client's exit status; -1 when it did not finish in time
  std::string output;
};

class corvane_process {
 public:
  // `program` is the corvane program to run: the build's unless a test names another.
  explicit corvane_process(std::string program = CORVANE_BIN);
  ~corvane_process();  // stops the program if it runs and removes the directories
  corvane_process(const corvane_process &) = delete;
  corvane_process &operator=(const corvane_process &) = delete;

  const std::string &config_dir() const { return config_dir_; }
  const std::string &data_dir() const { return data_dir_; }

  // Writes (replaces) a file in the configuration directory.
  void write_config(const std::string &name, const std::string &text) const;
  // Writes corvane.conf loading these module files, in order, from the build's module directory.
  void write_corvane_conf(const std::vector<std::string> &modules) const;
  // Writes sip.conf binding a free UDP port on loopback, `[general]` with `context` and any extra
  // lines; returns the port.
  int write_sip_conf(const std::string &context, const std::string &extra_general = "") const;

  // What the program reads on standard input (for --console); empty input unless set.
  void set_input(const std::string &text);
  // Starts `corvane --config DIR --data DIR` plus `extra_args`; false when it cannot be started.
  bool start(const std::vector<std::string> &extra_args = {});
  // As start(), with standard input on a terminal of its own (so the console edits lines), whose
  // keyboard is type().
  bool start_on_terminal(const std::vector<std::string> &extra_args);
  // Types `keys` on the terminal of start_on_terminal(); false when they could not be written.
  bool type(const std::string &keys) const;
  // Polls until the host answers on its control socket (it does so once fully booted).
  bool wait_booted(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs one command in the running host.
  exec_result exec(const std::string &command, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Asks the running host for the completion offers of `line` (one per line of the output).
  exec_result complete(const std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Polls `command` until its output contains `needle`.
  bool wait_for_output(const std::string &command, const std::string &needle,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Polls the program's captured output until it contains `needle`.
  bool wait_for_log(const std::string &needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // SIGTERM, then SIGKILL once `limit` has passed. Returns the exit status, or -1 when the
  // program had to be killed or died of a signal (or was not running).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the program to end by itself (after "core stop now", say); its exit status or -1.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Everything the program wrote to stdout and stderr so far.
  std::string output() const;

 private:
  // Starts the program with standard input opened from `input`.
  bool launch(const std::vector<std::string> &extra_args, const std::string &input, int input_flags);
  // Runs the program as a client of the running host with `option` and its text.
  exec_result client(const char *option, const std::string &text, std::chrono::milliseconds limit) const;

  std::string program_;
  std::string root_;
  std::string config_dir_;
  std::string data_dir_;
  std::string log_path_;
  std::string input_path_;
  pid_t pid_ = -1;
  int terminal_ = -1;  // the keyboard side of the program's terminal, when it has one
};

}  // namespace e2e
