// The interactive console: reads CLI lines from standard input and runs them in this process,
// with line editing, completion and history when standard input is a terminal.
#pragma once

#include <thread>

namespace corvane {

class console {
 public:
  // `on_quit` is called (on the console's thread) at the end of input or when "quit" or "exit"
  // is typed; it must only ask the host to stop.
  explicit console(void (*on_quit)(void)) : on_quit_(on_quit) {}
  ~console();
  console(const console &) = delete;
  console &operator=(const console &) = delete;

  bool start();
  // Ends the console and waits for its thread; the command in progress finishes first.
  void stop();

 private:
  void run();
  void run_editing();
  void run_plain();
  // Runs one typed line; false when it asks the console to end.
  bool dispatch(const char *line);
  bool wait_input();  // false when stop() was called

  void (*on_quit_)(void);
  int wake_[2] = {-1, -1};
  bool ended_ = false;  // touched only by the console thread
  std::thread thread_;
};

}  // namespace corvane
