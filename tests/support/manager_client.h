// A manager client for tests: speaks the protocol over TCP on loopback, reading with deadlines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace mantest {

class manager_client {
 public:
  // `source`: the loopback address to connect from ("127.0.0.2" ...); empty for the kernel's choice.
  explicit manager_client(int port, const std::string &source = std::string()) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!source.empty() && (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                            bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~manager_client() {
    if (fd_ >= 0) close(fd_);
  }
  manager_client(const manager_client &) = delete;
  manager_client &operator=(const manager_client &) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string &text) const {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Everything up to and including the first `end` still unread; "" when it does not come in time.
  std::string read_until(const std::string &end, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t at = buf_.find(end);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return out;
      }
      if (!fill(until)) return std::string();
    }
  }
  std::string line() { return read_until("\r\n"); }
  std::string block(int timeout_ms = 5000) { return read_until("\r\n\r\n", timeout_ms); }
  // Whether the server closes the connection in time (unread output is dropped).
  bool closed_by_server(int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fill(until)) buf_.clear();
    return eof_;
  }
  // Logs in and returns the answer block.
  std::string login(const std::string &user, const std::string &secret) {
    send("Action: Login\r\nUsername: " + user + "\r\nSecret: " + secret + "\r\n\r\n");
    return block();
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace mantest
