// The console: one CLI line at a time from standard input, through readline when it is a
// terminal (editing, completion from the registered commands, history), plainly otherwise.
#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// readline's header needs stdio first.
#include <readline/history.h>
#include <readline/readline.h>

#include <string>
#include <vector>

#include "cli_internal.h"

namespace corvane {
namespace {

constexpr const char *PROMPT = "*CLI> ";
// Words that end the console (and with it the host) besides the end of input.
constexpr const char *QUIT_WORDS[] = {"quit", "exit"};

// The console whose line editor is installed; readline's callbacks are plain functions.
console *editing_console = nullptr;
// What the editor's line callback reported: false once the console is to end.
bool editing_goes_on = true;

bool is_quit(const char *line) {
  std::vector<std::string> words = cli_split(line);
  if (words.size() != 1) return false;
  for (const char *q : QUIT_WORDS)
    if (words[0] == q) return true;
  return false;
}

// Completion offers for the word under the cursor, computed once per completion attempt.
std::vector<std::string> offers;

char *offer_generator(const char *, int state) {
  if (state == 0) offers = cli_completions(std::string(rl_line_buffer, static_cast<size_t>(rl_point)));
  size_t i = static_cast<size_t>(state);
  return i < offers.size() ? strdup(offers[i].c_str()) : nullptr;
}

char **complete(const char *text, int, int) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  return rl_completion_matches(text, offer_generator);
}

}  // namespace

console::~console() { stop(); }

bool console::start() {
  if (pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void console::stop() {
  if (thread_.joinable()) {
    char c = 0;
    ssize_t ignored = write(wake_[1], &c, 1);
    (void)ignored;
    thread_.join();
  }
  for (int &w : wake_) {
    if (w >= 0) close(w);
    w = -1;
  }
}

bool console::wait_input() {
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool console::dispatch(const char *line) {
  if (is_quit(line)) return false;
  cli_run(line, STDOUT_FILENO);
  return true;
}

void console::run() {
  if (isatty(STDIN_FILENO))
    run_editing();
  else
    run_plain();
  if (ended_ && on_quit_) on_quit_();
}

void console::run_editing() {
  rl_catch_signals = 0;  // the host handles its signals itself
  rl_catch_sigwinch = 0;
  rl_attempted_completion_function = complete;
  // Command words and the names modules offer match in any letter case, so the part of the word
  // that all offers share is found the same way.
  rl_variable_bind("completion-ignore-case", "on");
  editing_console = this;
  editing_goes_on = true;
  rl_callback_handler_install(PROMPT, [](char *line) {
    if (!line) {
      editing_goes_on = false;
      return;
    }
    if (*line) add_history(line);
    editing_goes_on = editing_console->dispatch(line);
    free(line);
  });
  while (editing_goes_on && wait_input()) rl_callback_read_char();
  ended_ = !editing_goes_on;
  rl_callback_handler_remove();
  editing_console = nullptr;
}

// Without a terminal: plain lines, no prompt, no editing.
void console::run_plain() {
  std::string pending;
  char buf[4096];
  while (wait_input()) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!pending.empty()) dispatch(pending.c_str());
      ended_ = true;
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!dispatch(line.c_str())) {
        ended_ = true;
        return;
      }
    }
  }
}

}  // namespace corvane
