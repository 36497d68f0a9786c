// "moravi_phones show sessions": one line per session with its age, idleness, contact and marks.
#include <ctime>

#include "corvane/cli.h"
#include "corvane/object.h"
#include "corvane/utils.h"
#include "phone_container_walk.h"
#include "phone_session.h"
#include "phone_session_cli.h"
#include "scoped_lock.h"

namespace {

// Lists the live phone sessions on the console. The handler walks the session container, copies
// the changing fields of each session under that session's lock, and prints the row once the lock
// is released. The same handler also answers the CLI core's setup and completion calls, so one
// static entry, registered and unregistered by the two functions at the end, carries the whole
// command.
constexpr const char *SHOW_SESSIONS_COMMAND = "moravi_phones show sessions";
constexpr const char *SHOW_SESSIONS_USAGE = "Usage moravi_phones show sessions\n";
constexpr const char *SHOW_SESSIONS_HEADER = "---- Moravi Phone Module Active Sessions ---- \n";
constexpr const char *SHOW_SESSIONS_LINE =
    "SessionID:%-20s SecondsAlive:%-7ld SecondsLastActivity:%-7ld Contact:%-28s Auth:%-3s Inactive:%-3s MAC:%s\n";
constexpr const char *SHOW_SESSIONS_TOTAL = "--- Total active sessions:%d ---\n";
constexpr const char *NONE_TEXT = "NONE";

const char *yes_no(bool on) { return on ? "Yes" : "No"; }

char *handle_cli_show_sessions(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = SHOW_SESSIONS_COMMAND;
    e->usage = SHOW_SESSIONS_USAGE;
    return nullptr;
  }
  if (cmd == CLI_GENERATE) return nullptr;

  // One reading serves all rows, so the ages in a listing are measured from the same moment.
  time_t now = cvn_time_now();
  cvn_cli(a->fd, "%s", SHOW_SESSIONS_HEADER);
  int count = 0;
  if (cvo_container *c = phone_sessions_container()) {
    phone_container_walk<phone_session> walk(c);
    while (phone_session_ref s = walk.next()) {
      uint8_t flags;
      time_t last_activity;
      {
        // The lock covers just the copying of the two fields, so output to a slow console does not
        // hold up work on the session.
        phone_object_lock guard(s.get());
        flags = s->flags;
        last_activity = s->last_activity;
      }
      // A null pointer and an empty text both print as NONE, which also keeps a null from reaching
      // %s.
      const char *contact = s->contact && *s->contact ? s->contact.get() : NONE_TEXT;
      const char *mac = s->mac && *s->mac ? s->mac.get() : NONE_TEXT;
      cvn_cli(a->fd, SHOW_SESSIONS_LINE, s->session_id, static_cast<long>(now - s->created),
              static_cast<long>(now - last_activity), contact, yes_no(flags & SESSION_FLAG_AUTHENTICATED),
              yes_no(flags & SESSION_FLAG_INACTIVE), mac);
      count++;
    }
  }
  cvn_cli(a->fd, SHOW_SESSIONS_TOTAL, count);
  return CLI_SUCCESS;
}

struct cvn_cli_entry show_sessions_cli = CVN_CLI_DEFINE(handle_cli_show_sessions, SHOW_SESSIONS_COMMAND);

}  // namespace

int phone_session_cli_register(void) { return cvn_cli_register(&show_sessions_cli); }

int phone_session_cli_unregister(void) { return cvn_cli_unregister(&show_sessions_cli); }
