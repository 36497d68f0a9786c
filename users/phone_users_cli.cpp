// The "moravi_phones" CLI entries on phones and lines: their table and registration, name
// completion, the two lists and the two reconfiguring commands. No lock of this subsystem is
// held while a phone is sent its reconfiguration notice: the send takes the settings lock and
// the session's lock, which come before and after the phone's in the lock order.
#include <strings.h>

#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>

#include "corvane/cli.h"
#include "phone_user.h"
#include "phone_users_admin.h"
#include "phone_container_walk.h"
#include "phone_hash.h"
#include "phone_users_admin_internal.h"
#include "scoped_lock.h"
#include "phone_user_store.h"

namespace {

constexpr const char *SHOW_PHONES_COMMAND = "moravi_phones show phones";
constexpr const char *SHOW_PHONES_USAGE = "Usage moravi_phones show phones\n";
constexpr const char *SHOW_LINES_COMMAND = "moravi_phones show lines";
constexpr const char *SHOW_LINES_USAGE = "Usage moravi_phones show lines\n";
constexpr const char *RECONFIGURE_PHONE_COMMAND = "moravi_phones reconfigure phone";
constexpr const char *RECONFIGURE_PHONE_USAGE = "Usage moravi_phones reconfigure phone [<phone name>]\n";
constexpr const char *RECONFIGURE_ALL_COMMAND = "moravi_phones reconfigure all";
constexpr const char *RECONFIGURE_ALL_USAGE = "Usage moravi_phones reconfigure all\n";

constexpr const char *PHONES_HEADER = "---- Moravi Phones ----\n";
constexpr const char *PHONES_NAME = "%s\n";
constexpr const char *PHONES_FOOTER = "----  %d Phones Found    ----\n";
constexpr const char *LINES_MAPPED_HEADER = "--- Lines Mapped to Phones ---\n";
constexpr const char *LINES_UNMAPPED_HEADER = "--- Lines Un-Mapped to Phones ---\n";
// A row: "    %s  %s\n" with the line's name and its kind.
constexpr const char *LINES_ROW_INDENT = "    ";
constexpr const char *LINES_ROW_GAP = "  ";
constexpr const char *LINES_EXTERNAL = "External";
constexpr const char *LINES_INTERNAL = "Internal";
constexpr const char *LINES_FOOTER = "---- %d SIP Lines Found ----\n";

constexpr const char *RECONFIGURE_NO_PHONE = "Could not find user with name '%s' to reconfigure.\n";
constexpr const char *RECONFIGURE_SENT = "Phone '%s' will reconfigure shortly.\n";
constexpr const char *RECONFIGURE_NOT_LOCATED =
    "Phone '%s' has not contacted the server.  The server is unaware of the location of this device and can not "
    "reconfigure it at this time.\n";
constexpr const char *RECONFIGURE_ALL_SENT = "Reconfigure message successfully sent to all known device locations.\n";

// Fills in command and usage on CLI_INIT; true when the caller is to go on and run.
bool init_or_run(cvn_cli_entry *e, int cmd, const char *command, const char *usage) {
  if (cmd == CLI_INIT) {
    e->command = command;
    e->usage = usage;
  }
  return cmd == CLI_HANDLER;
}

// The (n+1)-th name of the walk, in container order, that begins with `word`, ignoring case.
// Names never change once an object exists, so they are read without its lock.
template <typename T>
char *complete_name(phone_container_walk<T> &&walk, const char *word, int n) {
  const size_t len = strlen(word);
  int seen = 0;
  while (phone_ref<T> obj = walk.next()) {
    if (strncasecmp(obj->name, word, len) == 0 && seen++ == n) return cvn_strdup(obj->name);
  }
  return nullptr;
}

char *handle_cli_show_phones(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (!init_or_run(e, cmd, SHOW_PHONES_COMMAND, SHOW_PHONES_USAGE)) return nullptr;
  // Taken before the walk: a configuration run meanwhile can make it differ from the rows.
  const int count = phone_user_count();
  cvn_cli(a->fd, "%s", PHONES_HEADER);
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> u = walk.next()) {
    phone_object_lock lock(u.get());
    cvn_cli(a->fd, PHONES_NAME, u->name);
  }
  cvn_cli(a->fd, PHONES_FOOTER, count);
  return CLI_SUCCESS;
}

// Names as phones and lines compare them: without regard to case.
struct name_nocase_hash {
  using is_transparent = void;
  size_t operator()(const char *name) const { return phone_hash(name, PHONE_HASH_NAME_NOCASE); }
  size_t operator()(const std::string &name) const { return (*this)(name.c_str()); }
};
struct name_nocase_equal {
  using is_transparent = void;
  bool operator()(const char *a, const std::string &b) const { return !strcasecmp(a, b.c_str()); }
  bool operator()(const std::string &a, const char *b) const { return !strcasecmp(a.c_str(), b); }
  bool operator()(const std::string &a, const std::string &b) const { return !strcasecmp(a.c_str(), b.c_str()); }
};
using name_set = std::unordered_set<std::string, name_nocase_hash, name_nocase_equal>;

// The names of the lines that some phone lists, gathered in one walk of the phones so that the
// lines' walk asks them instead of every phone again for every line.
class listed_lines {
 public:
  listed_lines() {
    phone_container_walk<phone_user> walk = phone_user_walk();
    while (phone_ref<phone_user> u = walk.next()) {
      phone_object_lock lock(u.get());
      // Slots from the fill mark up are empty: only the ones below it are read.
      const size_t used = phone_user_record_of(u.get())->lines_used;
      if (used < std::size(u->lines)) free_slot_ = true;
      for (size_t i = 0; i < used; ++i) {
        if (*u->lines[i].name)
          names_.emplace(u->lines[i].name);
        else
          free_slot_ = true;
      }
    }
  }
  // A free slot has an empty name, so a line without a name is listed by any phone with one.
  bool lists(const char *line_name) const { return *line_name ? names_.find(line_name) != names_.end() : free_slot_; }

 private:
  name_set names_;
  bool free_slot_ = false;
};

// The rows of the lines that some phone lists and of those that none lists, made in one pass over
// the lines and each written as one text.
void print_lines(int fd) {
  const listed_lines listed;
  std::string mapped, unmapped;
  phone_container_walk<phone_line> walk = phone_line_walk();
  while (phone_ref<phone_line> l = walk.next()) {
    bool external;
    {
      // The external mark never changes, but runs rewrite the other bits of the same flags.
      phone_object_lock lock(l.get());
      external = l->flags & LINE_FLAG_EXTERNAL;
    }
    std::string &rows = listed.lists(l->name) ? mapped : unmapped;
    rows += LINES_ROW_INDENT;
    rows += l->name;
    rows += LINES_ROW_GAP;
    rows += external ? LINES_EXTERNAL : LINES_INTERNAL;
    rows += '\n';
  }
  cvn_cli(fd, "%s", LINES_MAPPED_HEADER);
  cvn_cli(fd, "%s", mapped.c_str());
  cvn_cli(fd, "%s", LINES_UNMAPPED_HEADER);
  cvn_cli(fd, "%s", unmapped.c_str());
}

char *handle_cli_show_lines(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (!init_or_run(e, cmd, SHOW_LINES_COMMAND, SHOW_LINES_USAGE)) return nullptr;
  const int count = phone_line_count();
  print_lines(a->fd);
  cvn_cli(a->fd, LINES_FOOTER, count);
  return CLI_SUCCESS;
}

char *handle_cli_reconfigure_phone(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_GENERATE) return a->pos == PHONE_CLI_NAME_POS ? complete_user_name(a->word, a->n) : nullptr;
  if (!init_or_run(e, cmd, RECONFIGURE_PHONE_COMMAND, RECONFIGURE_PHONE_USAGE)) return nullptr;
  if (a->argc != PHONE_CLI_NAMED_ARGC) return CLI_SHOWUSAGE;
  const char *name = a->argv[PHONE_CLI_NAME_POS];
  phone_ref<phone_user> u(phone_user_find(name));
  if (!u) {
    cvn_cli(a->fd, RECONFIGURE_NO_PHONE, name);
    return CLI_SUCCESS;
  }
  std::string display;
  {
    phone_object_lock lock(u.get());
    display = *u->full_name ? u->full_name : u->name;
  }
  const bool sent = phone_user_reconfigure(u.get()) == 0;
  cvn_cli(a->fd, sent ? RECONFIGURE_SENT : RECONFIGURE_NOT_LOCATED, display.c_str());
  return CLI_SUCCESS;
}

char *handle_cli_reconfigure_all(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (!init_or_run(e, cmd, RECONFIGURE_ALL_COMMAND, RECONFIGURE_ALL_USAGE)) return nullptr;
  // Each phone's own result does not matter: every known location has been sent the notice.
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> u = walk.next()) phone_user_reconfigure(u.get());
  cvn_cli(a->fd, "%s", RECONFIGURE_ALL_SENT);
  return CLI_SUCCESS;
}

// Registered together in this order; the host's summary of each is its command text.
cvn_cli_entry users_cli[] = {
    CVN_CLI_DEFINE(handle_cli_show_phone, nullptr),        CVN_CLI_DEFINE(handle_cli_show_phones, nullptr),
    CVN_CLI_DEFINE(handle_cli_show_lines, nullptr),        CVN_CLI_DEFINE(handle_cli_show_line, nullptr),
    CVN_CLI_DEFINE(handle_cli_reconfigure_phone, nullptr), CVN_CLI_DEFINE(handle_cli_reconfigure_all, nullptr),
};
constexpr int USERS_CLI_COUNT = sizeof users_cli / sizeof users_cli[0];

}  // namespace

char *complete_user_name(const char *word, int n) { return complete_name(phone_user_walk(), word, n); }

char *complete_line_name(const char *word, int n) { return complete_name(phone_line_walk(), word, n); }

int phone_users_cli_register(void) { return cvn_cli_register_multiple(users_cli, USERS_CLI_COUNT); }

int phone_users_cli_unregister(void) { return cvn_cli_unregister_multiple(users_cli, USERS_CLI_COUNT); }
