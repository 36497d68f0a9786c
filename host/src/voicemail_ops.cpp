// Operations on stored voicemail messages: move between folders, remove, forward into another
// mailbox. Each call is one transaction of the host database: every message it names is checked
// inside it, and one unknown mailbox, folder or number, or a forward that would pass the target
// folder's limit, rolls the whole call back. A moved message keeps its sound file (files are named
// by the record's id); a forwarded copy gets a file of its own, made durable, with the spool
// synced, before the record naming it is committed; a removed message's file goes only after its
// record's removal is committed. A crash therefore leaves at most a file that no record names,
// which the store sweeps away when it starts. The numbers a call gives are found in one pass over
// the target folder, and each statement is prepared once a call, so a call on a thousand
// messages costs a thousand steps, not a million.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvane/voicemail.h"
#include "db_internal.h"
#include "sqlite_stmt.h"
#include "voicemail_internal.h"

namespace corvane {
namespace {

// Calls of the message operations left before the injected failure; 0 when disarmed.
std::atomic<int> fail_countdown{0};

using vm_stmt = sqlite_stmt_ptr;
constexpr auto vm_prepare = sqlite_prepare;
constexpr auto vm_bind_text = sqlite_bind_text;

bool vm_exec(sqlite3 *h, const char *sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A statement prepared once and run many times: each run starts from fresh bindings.
bool stmt_rewind(sqlite3_stmt *s) { return sqlite3_reset(s) == SQLITE_OK && sqlite3_clear_bindings(s) == SQLITE_OK; }

constexpr const char FIND_SQL[] =
    "SELECT id FROM cvn_vm_messages WHERE mailbox = ?1 AND context = ?2 AND folder = ?3 AND number = ?4";
constexpr const char MOVE_SQL[] = "UPDATE cvn_vm_messages SET folder = ?2, number = ?3 WHERE id = ?1";
constexpr const char REMOVE_SQL[] = "DELETE FROM cvn_vm_messages WHERE id = ?1";
constexpr const char COPY_SQL[] =
    "INSERT INTO cvn_vm_messages (mailbox, context, folder, number, callerid, origtime, duration)"
    " SELECT ?2, ?3, ?4, ?5, callerid, origtime, duration FROM cvn_vm_messages WHERE id = ?1";

// One side of an operation: a mailbox of the store and one of its folders.
struct vm_place {
  std::string mailbox, context;
  int folder = -1;
  int limit = -1;  // the messages a folder of the mailbox may hold
};

// False when the mailbox or the folder is not the store's.
bool place_resolve(const char *mailbox, const char *context, const char *folder, vm_place *out) {
  if (!mailbox || !*mailbox) return false;
  out->mailbox = mailbox;
  out->context = context && *context ? context : VM_DEFAULT_CONTEXT;
  out->folder = vm_folder_index(folder);
  out->limit = vm_mailbox_limit(out->mailbox, out->context);
  return out->folder >= 0 && out->limit > 0;
}

// The record ids of `numbers` in a place, in order; false when one of them is not there or one
// is named twice.
bool message_ids(sqlite3 *h, const vm_place &p, size_t count, const int *numbers, std::vector<sqlite3_int64> *ids) {
  ids->clear();
  vm_stmt s = vm_prepare(h, FIND_SQL);
  if (!s) return false;
  std::unordered_set<sqlite3_int64> seen;
  for (size_t i = 0; i < count; ++i) {
    if (numbers[i] < 0 || !stmt_rewind(s.get()) || !vm_bind_text(s.get(), 1, p.mailbox) ||
        !vm_bind_text(s.get(), 2, p.context) || sqlite3_bind_int(s.get(), 3, p.folder) != SQLITE_OK ||
        sqlite3_bind_int(s.get(), 4, numbers[i]) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW)
      return false;
    const sqlite3_int64 id = sqlite3_column_int64(s.get(), 0);
    // A message named twice would be moved, removed or copied twice.
    if (!seen.insert(id).second) return false;
    ids->push_back(id);
  }
  return true;
}

// Runs a statement whose first parameter is a record id, and whose second and third, for a move,
// are the target folder and number; true when it changed exactly one row.
bool step_id(sqlite3 *h, sqlite3_stmt *s, sqlite3_int64 id, const vm_place *to = nullptr, long long number = 0) {
  if (!stmt_rewind(s) || sqlite3_bind_int64(s, 1, id) != SQLITE_OK) return false;
  if (to && (sqlite3_bind_int(s, 2, to->folder) != SQLITE_OK || sqlite3_bind_int64(s, 3, number) != SQLITE_OK))
    return false;
  return sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(h) == 1;
}

bool copy_record(sqlite3 *h, sqlite3_stmt *s, sqlite3_int64 id, const vm_place &to, long long number,
                 sqlite3_int64 *copy) {
  if (!stmt_rewind(s) || sqlite3_bind_int64(s, 1, id) != SQLITE_OK || !vm_bind_text(s, 2, to.mailbox) ||
      !vm_bind_text(s, 3, to.context) || sqlite3_bind_int(s, 4, to.folder) != SQLITE_OK ||
      sqlite3_bind_int64(s, 5, number) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE || sqlite3_changes(h) != 1)
    return false;
  *copy = sqlite3_last_insert_rowid(h);
  return true;
}

// The numbers a batch of `count` messages arriving in a place takes, in batch order; false when
// the store cannot be read, or when `limited` and the place has no room for them.
bool arrival_numbers(sqlite3 *h, const vm_place &to, size_t count, bool limited, std::vector<long long> *numbers) {
  long long held = 0;
  if (!vm_free_numbers(h, to.mailbox, to.context, to.folder, count, numbers, &held)) return false;
  if (limited && !vm_folder_has_room(to.mailbox, to.context, to.folder, to.limit, held, count)) return false;
  return numbers->empty() || numbers->back() <= INT32_MAX;
}

// Runs `work` inside one transaction; commits when it succeeds, rolls back otherwise. Sound files
// named in `written` are synced into the spool before the commit and removed on a rollback; those
// in `doomed` are removed after a commit, and the spool synced again.
template <typename Work>
int in_transaction(Work &&work) {
  return db_with_handle([&](sqlite3 *h) {
    std::vector<std::string> written, doomed;
    if (!vm_exec(h, "BEGIN IMMEDIATE")) return -1;
    if (!work(h, &written, &doomed) || (!written.empty() && !vm_spool_sync()) || !vm_exec(h, "COMMIT")) {
      vm_exec(h, "ROLLBACK");
      for (const std::string &f : written) unlink(f.c_str());
      if (!written.empty()) vm_spool_sync();
      return -1;
    }
    for (const std::string &f : doomed) unlink(f.c_str());
    if (!doomed.empty()) vm_spool_sync();
    return 0;
  });
}

}  // namespace

void vm_fail_arm(int n) { fail_countdown.store(n > 0 ? n : 0); }

bool vm_fail_take(void) {
  int left = fail_countdown.load();
  while (left > 0) {
    if (fail_countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}

}  // namespace corvane

extern "C" {

int cvn_vm_msg_move(const char *mailbox, const char *context, size_t num_msgs, const char *oldfolder,
                    const int *old_msg_ids, const char *newfolder, int *new_msg_ids) {
  using namespace corvane;
  if (vm_fail_take()) return -1;
  vm_place from, to;
  if (!place_resolve(mailbox, context, oldfolder, &from) || !place_resolve(mailbox, context, newfolder, &to) ||
      (num_msgs && (!old_msg_ids || !new_msg_ids)))
    return -1;
  std::vector<int> fresh(num_msgs);
  int rc = in_transaction([&](sqlite3 *h, std::vector<std::string> *, std::vector<std::string> *) {
    std::vector<sqlite3_int64> ids;
    if (!message_ids(h, from, num_msgs, old_msg_ids, &ids)) return false;
    if (from.folder == to.folder) {  // already there: each keeps its number
      fresh.assign(old_msg_ids, old_msg_ids + num_msgs);
      return true;
    }
    // A move is not held to the limit: reading a message moves it, and must not fail for it.
    std::vector<long long> numbers;
    vm_stmt move = vm_prepare(h, MOVE_SQL);
    if (!move || !arrival_numbers(h, to, num_msgs, false, &numbers)) return false;
    for (size_t i = 0; i < num_msgs; ++i) {
      if (!step_id(h, move.get(), ids[i], &to, numbers[i])) return false;
      fresh[i] = static_cast<int>(numbers[i]);
    }
    return true;
  });
  if (rc == 0)
    for (size_t i = 0; i < num_msgs; ++i) new_msg_ids[i] = fresh[i];
  return rc;
}

int cvn_vm_msg_remove(const char *mailbox, const char *context, size_t num_msgs, const char *folder, const int *msgs) {
  using namespace corvane;
  if (vm_fail_take()) return -1;
  vm_place at;
  if (!place_resolve(mailbox, context, folder, &at) || (num_msgs && !msgs)) return -1;
  return in_transaction([&](sqlite3 *h, std::vector<std::string> *, std::vector<std::string> *doomed) {
    std::vector<sqlite3_int64> ids;
    vm_stmt remove = vm_prepare(h, REMOVE_SQL);
    if (!remove || !message_ids(h, at, num_msgs, msgs, &ids)) return false;
    for (sqlite3_int64 id : ids) {
      if (!step_id(h, remove.get(), id)) return false;
      doomed->push_back(vm_sound_path(id));
    }
    return true;
  });
}

int cvn_vm_msg_forward(const char *from_mailbox, const char *from_context, const char *from_folder,
                       const char *to_mailbox, const char *to_context, const char *to_folder, size_t num_msgs,
                       int *msg_ids, int delete_old) {
  using namespace corvane;
  if (vm_fail_take()) return -1;
  vm_place from, to;
  if (!place_resolve(from_mailbox, from_context, from_folder, &from) ||
      !place_resolve(to_mailbox, to_context, to_folder, &to) || (num_msgs && !msg_ids))
    return -1;
  std::vector<int> fresh(num_msgs);
  int rc = in_transaction([&](sqlite3 *h, std::vector<std::string> *written, std::vector<std::string> *doomed) {
    std::vector<sqlite3_int64> ids;
    std::vector<long long> numbers;
    vm_stmt copy_stmt = vm_prepare(h, COPY_SQL), remove = vm_prepare(h, REMOVE_SQL);
    if (!copy_stmt || !remove || !message_ids(h, from, num_msgs, msg_ids, &ids) ||
        !arrival_numbers(h, to, num_msgs, true, &numbers))
      return false;
    for (size_t i = 0; i < num_msgs; ++i) {
      sqlite3_int64 copy = 0;
      if (!copy_record(h, copy_stmt.get(), ids[i], to, numbers[i], &copy)) return false;
      written->push_back(vm_sound_path(copy));
      if (!vm_sound_copy(vm_sound_path(ids[i]), written->back())) return false;
      if (delete_old) {
        if (!step_id(h, remove.get(), ids[i])) return false;
        doomed->push_back(vm_sound_path(ids[i]));
      }
      fresh[i] = static_cast<int>(numbers[i]);
    }
    return true;
  });
  if (rc == 0)
    for (size_t i = 0; i < num_msgs; ++i) msg_ids[i] = fresh[i];
  return rc;
}

}  // extern "C"
