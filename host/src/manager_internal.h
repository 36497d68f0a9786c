// Host-private: the manager interface's parts meet here. The protocol (reading action lines,
// writing answer and event blocks), the action registry with its dispatcher, the event fan-out to
// hooks and client sessions, and the TCP listener that serves those sessions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/manager.h"

// An incoming action: its "Key: value" headers in the order they came.
struct cvn_manmsg {
  std::vector<std::pair<std::string, std::string>> headers;
};

// Where an action's output goes: a client's connection, or the hook that ran the action.
struct cvn_mansession {
  virtual ~cvn_mansession() = default;
  // One whole block (ending in a blank line); `category` and `event` are 0 and "" for a response.
  virtual void write_block(int category, const std::string &event, const std::string &block) = 0;
  unsigned int write_perm = 0;  // the classes whose actions this session may run
};

namespace corvane {

// Every permission class, as `all` in manager.conf gives them.
constexpr unsigned int MANAGER_ALL_CLASSES = 0xffffffffu;

// ---- protocol ----
// Longest line a client may send (without its line end) and most lines in one block.
constexpr size_t MANAGER_MAX_LINE = 1024;
constexpr size_t MANAGER_MAX_BLOCK_LINES = 64;

// One line "Key: value" (without its line end) as a header: the key up to the first colon, blanks
// around it removed, and the value after it without its leading and trailing blanks. False for a
// line without a colon or with an empty key.
bool manager_parse_line(std::string_view line, std::pair<std::string, std::string> *header);
// A whole action text: LF or CR LF lines up to the first blank line or the end. Lines that are not
// headers are skipped. False when no header was read.
bool manager_parse_action(std::string_view text, cvn_manmsg *out);
// The first header of that name (case-insensitive), or NULL.
const std::string *manager_header(const cvn_manmsg &m, std::string_view name);

// The class names of a `read` or `write` setting ("call,originate", "all") as a mask; unknown
// names are skipped.
unsigned int manager_parse_classes(const std::string &text);

// ---- dispatch ----
// Runs the action the message names on behalf of `s`: an error block when it names none, is not
// registered or is not permitted by s->write_perm; otherwise the handler answers.
void manager_dispatch(cvn_mansession *s, const cvn_manmsg &m);
// Writes a response block: "Response: <response>", the ActionID, the Message (when not NULL) and
// `fields` ("Key: value\r\n" lines).
void manager_respond(cvn_mansession *s, const cvn_manmsg &m, const char *response, const char *message,
                     const std::string &fields = std::string());

// ---- the listener ----
// Hands an event block to every logged-in client session whose read classes meet `category`.
void manager_listener_broadcast(int category, const std::string &block);
// Starts the listener on bindaddr:port for these users (port 0: the kernel's choice); 0 or -1.
struct manager_user {
  std::string name;
  std::string secret;
  unsigned int read_perm = 0;
  unsigned int write_perm = 0;
};
int manager_listener_start(const std::string &bindaddr, int port, std::vector<manager_user> users);
void manager_listener_stop(void);
// The port it listens on, 0 when it is off.
int manager_listener_port(void);

// The registered action names with their authorities, sorted (for the test API).
std::vector<std::pair<std::string, int>> manager_actions(void);

}  // namespace corvane
