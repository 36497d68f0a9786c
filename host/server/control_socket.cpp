// The control socket: the running host serves one CLI command per connection from a peer running
// as its own user or the superuser; `corvane --exec` connects, sends the command and prints the answer.
#include "control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "cli_internal.h"
#include "corvane/logger.h"

namespace corvane {
namespace {

// A command longer than this is refused: no CLI line is anywhere near it.
constexpr size_t MAX_COMMAND = 65536;
// How long a connected client may take to send its command, in all.
constexpr int COMMAND_WAIT_MS = 2000;
// Clients served at once; a connection beyond them is closed unserved.
constexpr int CLIENTS_MAX = 16;

constexpr const char *PEER_REFUSED_TEXT = "Control socket: refused a peer of another user (uid %u)\n";
constexpr const char *EXEC_CONNECT_FAILED = "Unable to connect to the host at %s: %s\n";
constexpr const char *EXEC_NO_STATUS = "The host at %s closed before the command finished\n";

bool make_address(const std::string &path, sockaddr_un *addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to the socket at `path`; -1 with errno set when nothing answers.
int connect_to(const std::string &path) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Only the host's own user (or the superuser) may run commands.
bool peer_allowed(int conn) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == geteuid() || cred.uid == 0) return true;
  cvn_log(LOG_WARNING, PEER_REFUSED_TEXT, static_cast<unsigned>(cred.uid));
  return false;
}

// Reads the command: everything up to the first newline or the end of the client's writing,
// within COMMAND_WAIT_MS of the connection; false also when `wake_fd` becomes readable (stop).
bool read_command(int conn, int wake_fd, std::string *line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(COMMAND_WAIT_MS);
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{conn, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = poll(p, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents) return false;
    ssize_t n = read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    line->append(buf, static_cast<size_t>(n));
    size_t nl = line->find('\n');
    if (nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
    if (line->size() > MAX_COMMAND) return false;
  }
}

}  // namespace

std::string control_socket_path(const std::string &data_dir) { return data_dir + "/" + CONTROL_SOCKET_NAME; }

control_server::~control_server() { stop(); }

bool control_server::bind_path(const std::string &path, std::string *error) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) {
    *error = "socket path too long: " + path;
    return false;
  }
  int probe = connect_to(path);
  if (probe >= 0) {
    close(probe);
    *error = "another host is running on " + path;
    return false;
  }
  unlink(path.c_str());  // a socket file left behind by a host that did not stop
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  // The socket is created without group or other access; chmod follows as a second guard.
  mode_t old = umask(0177);
  int res = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int err = errno;
  umask(old);
  if (res != 0) {
    *error = strerror(err);
    return false;
  }
  path_ = path;
  if (chmod(path.c_str(), 0600) != 0) {
    *error = strerror(errno);
    return false;
  }
  return true;
}

bool control_server::listen_and_serve(std::string *error) {
  if (fd_ < 0 || listen(fd_, 16) != 0) {
    *error = strerror(fd_ < 0 ? EBADF : errno);
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void control_server::stop() {
  if (thread_.joinable()) {
    char c = 0;
    ssize_t ignored = write(wake_[1], &c, 1);  // never read: it stays readable for every client
    (void)ignored;
    thread_.join();
  }
  reap_clients(true);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  for (int &w : wake_) {
    if (w >= 0) close(w);
    w = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

void control_server::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    reap_clients(false);
    if (clients_.size() >= static_cast<size_t>(CLIENTS_MAX)) {
      close(conn);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    clients_.push_back(client{std::thread([this, conn, done] {
                                handle(conn);
                                close(conn);
                                done->store(true);
                              }),
                              done});
  }
}

void control_server::reap_clients(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void control_server::handle(int conn) {
  if (!peer_allowed(conn)) return;
  std::string line;
  if (!read_command(conn, wake_[0], &line)) return;
  if (!line.empty() && line[0] == CONTROL_COMPLETE_MARK) {
    std::string offers;
    for (const std::string &offer : cli_completions(line.substr(1))) offers += offer + "\n";
    cli_write(conn, offers);
    return;
  }
  const int result = cli_run(line.c_str(), conn);
  const char status[2] = {CONTROL_STATUS_MARK, result == CLI_RESULT_SUCCESS ? '0' : '1'};
  cli_write(conn, std::string(status, sizeof status));
}

namespace {

// Sends one request line and copies the answer to stdout. With `has_status`, the answer's last two
// bytes are its status (held back until the end, since a read may split them off); an answer
// without them, from a host that stopped half-way, is a failure.
int control_request(const std::string &data_dir, const std::string &request, bool has_status) {
  std::string path = control_socket_path(data_dir);
  int fd = connect_to(path);
  if (fd < 0) {
    dprintf(STDERR_FILENO, EXEC_CONNECT_FAILED, path.c_str(), strerror(errno));
    return 1;
  }
  std::string line = request + "\n";
  cli_write(fd, line);
  shutdown(fd, SHUT_WR);
  const size_t held = has_status ? 2 : 0;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.size() > held) {
      cli_write(STDOUT_FILENO, pending.substr(0, pending.size() - held));
      pending.erase(0, pending.size() - held);
    }
  }
  close(fd);
  if (!has_status) return 0;
  if (pending.size() == 2 && pending[0] == CONTROL_STATUS_MARK) return pending[1] == '0' ? 0 : 1;
  cli_write(STDOUT_FILENO, pending);
  dprintf(STDERR_FILENO, EXEC_NO_STATUS, path.c_str());
  return 1;
}

}  // namespace

int control_exec(const std::string &data_dir, const std::string &command) {
  return control_request(data_dir, command, true);
}

int control_complete(const std::string &data_dir, const std::string &line) {
  return control_request(data_dir, std::string(1, CONTROL_COMPLETE_MARK) + line, false);
}

}  // namespace corvane
