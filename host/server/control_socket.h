// The control socket: a local stream socket in the data directory through which `corvane --exec`
// runs one CLI command in the running host, and `corvane --complete` asks it for the completion
// offers of a partly typed line.
//
// One request per connection, one line: a command, or the completion mark followed by the line
// so far (a trailing blank starts a new, empty word). A command is answered with its output; a
// completion request with the offers, one per line. The host closes the connection after the
// answer.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace corvane {

// The socket's file name inside the data directory.
constexpr const char *CONTROL_SOCKET_NAME = "corvane.ctl";
// The first byte of a completion request; no command begins with a control character.
constexpr char CONTROL_COMPLETE_MARK = '\x01';
// A command's answer ends with this byte and one more, '0' when the command succeeded and '1'
// when it failed (unknown, refused, its usage shown, or it reported failure). CLI output is text
// and never holds the byte.
constexpr char CONTROL_STATUS_MARK = '\0';

std::string control_socket_path(const std::string &data_dir);

// Serves one request per connection: reads a line, answers it, closes. Each client is served on
// a thread of its own, so a client that sends nothing holds up no other; it is dropped when its
// request has not arrived within a short deadline.
class control_server {
 public:
  control_server() = default;
  ~control_server();
  control_server(const control_server &) = delete;
  control_server &operator=(const control_server &) = delete;

  // Binds the socket (mode 0600) without accepting yet, so clients are refused until listen().
  // Fails when another host answers on it; a stale socket file is replaced.
  bool bind_path(const std::string &path, std::string *error);
  // Starts accepting on a thread of its own.
  bool listen_and_serve(std::string *error);
  // Stops accepting, wakes clients still sending, waits for the commands in progress, and removes
  // the socket file.
  void stop();

 private:
  void serve();
  void handle(int conn);

  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // The clients' threads, each with the flag it sets when done; touched by the accepting thread,
  // then by stop() once that thread has ended.
  struct client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<client> clients_;
  // Joins the threads of finished clients (all of them when `all`).
  void reap_clients(bool all);
};

// Runs `command` in the host whose data directory is `data_dir`, copying its output to stdout.
// Returns the program's exit status: 0 when the command succeeded, 1 when it failed or no host
// answered.
int control_exec(const std::string &data_dir, const std::string &command);
// Asks the host whose data directory is `data_dir` for the completions of `line`, copying the
// offers (one per line) to stdout. 0, or 1 when no host answered.
int control_complete(const std::string &data_dir, const std::string &line);

}  // namespace corvane
