#include "corvane_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// Handed on to each child, so a variable a test sets with setenv() before start() reaches the
// program.
extern char **environ;

namespace e2e {
namespace {

using clock = std::chrono::steady_clock;

// Pause between two polls of something that has no descriptor to wait on.
constexpr auto POLL_PAUSE = std::chrono::milliseconds(20);

std::string module_dir() { return std::filesystem::path(MORAVI_MODULE_PATH).parent_path().string(); }

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; a deadline already
// passed must mean "do not wait".
int ms_left(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The argv pointers borrow from `args`, which outlives the call. posix_spawn does no PATH search,
// so args[0] must be a path to the binary.
pid_t spawn(const std::vector<std::string> &args, posix_spawn_file_actions_t *actions) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits up to `deadline` for `pid` to end; its raw wait status, or -1 when it did not end.
int wait_until(pid_t pid, clock::time_point deadline) {
  // A pidfd turns readable when the process ends, so poll() can wake at once. Where the call
  // fails, the loop falls back to short sleeps.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    // Checked before the deadline, so even an expired deadline gets one attempt to reap a child
    // that has already ended.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) close(pidfd);
      return status;
    }
    if (r < 0 && errno != EINTR) break;
    if (clock::now() >= deadline) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, ms_left(deadline));
    } else {
      std::this_thread::sleep_for(POLL_PAUSE);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return -1;
}

// An exit with code 1 gives 1. Death by a signal and the -1 of wait_until() both give -1.
int exit_code(int raw) { return raw >= 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Whether a socket of `type` can be bound to 127.0.0.1:`port` right now.
bool loopback_port_free(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The bind is only a probe: closing the socket gives the port back, so the caller gets no
  // reservation.
  const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

// The first port the kernel hands out on its own (for port 0 and for outgoing connections).
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // An unreadable file or a low bound of 20000 or less yields 32768. The result is therefore above
  // 20000, which keeps the span in free_loopback_port() positive.
  return range >> low && low > 20000 ? low : 32768;
}

// A port of `type` on 127.0.0.1 that was free a moment ago; -1 when none. It is probed below the
// kernel's own range, so that no other program's port 0 or outgoing connection can take it
// between this probe and the host's bind; where each test program starts probing depends on its
// process id, so that programs running side by side probe apart.
int free_loopback_port(int type) {
  constexpr int FIRST = 10000;
  static std::atomic<int> next{0};  // this program's probes so far
  const int span = ephemeral_low() - FIRST;
  // With a low bound of 32768 the span is 22768: process 1000 starts at offset 18504 (port 28504)
  // and process 1001 at 3655 (port 13655).
  const int start = static_cast<int>((static_cast<long>(getpid()) * 7919) % span);
  for (int tries = 0; tries < span; ++tries) {
    // `next` is shared by UDP and TCP probes and moves on after each one, so a second call does
    // not offer the port just returned, even if nobody has bound it yet.
    const int port = FIRST + (start + next++) % span;
    if (loopback_port_free(type, port)) return port;
  }
  return -1;
}

}  // namespace

int free_udp_port() { return free_loopback_port(SOCK_DGRAM); }

int free_tcp_port() { return free_loopback_port(SOCK_STREAM); }

corvane_process::corvane_process(std::string program) : program_(std::move(program)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory");
  root_ = tmpl;
  config_dir_ = root_ + "/etc";
  data_dir_ = root_ + "/data";
  log_path_ = root_ + "/output.log";
  input_path_ = root_ + "/input.txt";
  std::ofstream(input_path_, std::ios::binary | std::ios::trunc);
  std::filesystem::create_directories(config_dir_);
}

corvane_process::~corvane_process() {
  // The program is stopped before its directories are removed, so that it cannot write into them
  // meanwhile.
  if (running()) stop();
  if (terminal_ >= 0) close(terminal_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void corvane_process::write_config(const std::string &name, const std::string &text) const {
  std::ofstream out(config_dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << text;
}

void corvane_process::write_corvane_conf(const std::vector<std::string> &modules) const {
  std::string text = "[directories]\nmoduledir => " + module_dir() + "\n\n[modules]\n";
  for (const std::string &m : modules) text += "load => " + m + "\n";
  write_config("corvane.conf", text);
}

int corvane_process::write_sip_conf(const std::string &context, const std::string &extra_general) const {
  int port = free_udp_port();
  // `extra_general` comes last, so it may also open further sections after its own [general]
  // lines.
  write_config("sip.conf", "[general]\nbindaddr=127.0.0.1\nbindport=" + std::to_string(port) + "\ncontext=" + context +
                               "\n" + extra_general);
  return port;
}

void corvane_process::set_input(const std::string &text) {
  std::ofstream out(input_path_, std::ios::binary | std::ios::trunc);
  out << text;
}

bool corvane_process::start(const std::vector<std::string> &extra_args) {
  return launch(extra_args, input_path_, O_RDONLY);
}

bool corvane_process::start_on_terminal(const std::vector<std::string> &extra_args) {
  // terminal_ stays open until destruction, so an object gets one terminal at most.
  if (running() || terminal_ >= 0) return false;
  // O_CLOEXEC keeps the keyboard side out of the child; O_NOCTTY keeps the terminal from becoming
  // the test's controlling one.
  terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) return false;
  const char *side = ptsname(terminal_);
  return side && launch(extra_args, side, O_RDWR | O_NOCTTY);
}

bool corvane_process::type(const std::string &keys) const {
  size_t done = 0;
  while (terminal_ >= 0 && done < keys.size()) {
    // write() may take only part of the keys, so the loop resumes at `done`.
    ssize_t n = write(terminal_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == keys.size();
}

bool corvane_process::launch(const std::vector<std::string> &extra_args, const std::string &input, int input_flags) {
  if (running()) return false;
  std::vector<std::string> args = {program_, "--config", config_dir_, "--data", data_dir_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), input_flags, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_ = spawn(args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return running();
}

bool corvane_process::wait_booted(std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  while (clock::now() < deadline) {
    // A host that died during boot is reaped here, which ends the wait early instead of using up
    // the limit.
    if (!running() || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (exec("core show version", std::chrono::milliseconds(ms_left(deadline))).status == 0) return true;
    std::this_thread::sleep_for(POLL_PAUSE);
  }
  return false;
}

exec_result corvane_process::exec(const std::string &command, std::chrono::milliseconds limit) const {
  return client("--exec", command, limit);
}

exec_result corvane_process::complete(const std::string &line, std::chrono::milliseconds limit) const {
  return client("--complete", line, limit);
}

exec_result corvane_process::client(const char *option, const std::string &text,
                                    std::chrono::milliseconds limit) const {
  exec_result res{-1, std::string()};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = spawn({program_, "--data", data_dir_, option, text}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return res;
  }
  auto deadline = clock::now() + limit;
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int raw = wait_until(pid, deadline);
  if (raw < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return res;
  }
  res.status = exit_code(raw);
  return res;
}

bool corvane_process::wait_for_output(const std::string &command, const std::string &needle,
                                      std::chrono::milliseconds limit) const {
  auto deadline = clock::now() + limit;
  for (;;) {
    if (exec(command, std::chrono::milliseconds(ms_left(deadline))).output.find(needle) != std::string::npos)
      return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_PAUSE);
  }
}

bool corvane_process::wait_for_log(const std::string &needle, std::chrono::milliseconds limit) const {
  auto deadline = clock::now() + limit;
  for (;;) {
    if (output().find(needle) != std::string::npos) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_PAUSE);
  }
}

int corvane_process::stop(std::chrono::milliseconds limit) {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  int raw = wait_until(pid_, clock::now() + limit);
  if (raw < 0) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return exit_code(raw);
}

int corvane_process::wait_exit(std::chrono::milliseconds limit) {
  if (!running()) return -1;
  int raw = wait_until(pid_, clock::now() + limit);
  // pid_ is kept on a timeout, so stop() or the destructor can still end the program.
  if (raw < 0) return -1;
  pid_ = -1;
  return exit_code(raw);
}

std::string corvane_process::output() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace e2e
