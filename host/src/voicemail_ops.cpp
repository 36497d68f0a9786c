// Operations on stored voicemail messages: move between folders, remove, forward into another
// mailbox. Each call is one transaction of the host database: every message it names is checked
// inside it, and one unknown mailbox, folder or number rolls the whole call back. A moved message
// keeps its sound file (files are named by the record's id); a forwarded copy gets a file of its
// own, written and made durable before the record naming it is committed; a removed message's
// file goes only after its record's removal is committed. A crash therefore leaves at most a file
// that no record names, which the store sweeps away when it starts.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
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

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

// Copies a sound file and makes the copy durable; false (no copy left) when it cannot.
bool vm_copy_sound(const std::string &from, const std::string &to) {
  fd_closer in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  bool ok = false;
  {
    fd_closer out{open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return false;
    char buf[16384];
    ssize_t n;
    ok = true;
    while (ok && (n = read(in.fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        ok = false;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
        ok = w > 0;
        done += ok ? w : 0;
      }
    }
    ok = ok && fsync(out.fd) == 0;
    ok = close(out.fd) == 0 && ok;
    out.fd = -1;
  }
  if (!ok) unlink(to.c_str());
  return ok;
}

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
};

// False when the mailbox or the folder is not the store's.
bool place_resolve(const char *mailbox, const char *context, const char *folder, vm_place *out) {
  if (!mailbox || !*mailbox) return false;
  out->mailbox = mailbox;
  out->context = context && *context ? context : VM_DEFAULT_CONTEXT;
  out->folder = vm_folder_index(folder);
  return out->folder >= 0 && vm_mailbox_exists(out->mailbox, out->context);
}

// The record id of message `number` of a place, or -1 when there is none.
sqlite3_int64 message_id(sqlite3 *h, const vm_place &p, int number) {
  if (number < 0) return -1;
  vm_stmt s = vm_prepare(h, FIND_SQL);
  if (!s || !vm_bind_text(s.get(), 1, p.mailbox) || !vm_bind_text(s.get(), 2, p.context) ||
      sqlite3_bind_int(s.get(), 3, p.folder) != SQLITE_OK || sqlite3_bind_int(s.get(), 4, number) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_ROW)
    return -1;
  return sqlite3_column_int64(s.get(), 0);
}

// The record ids of `numbers` in a place, in order; false when one of them is not there or one
// is named twice.
bool message_ids(sqlite3 *h, const vm_place &p, size_t count, const int *numbers, std::vector<sqlite3_int64> *ids) {
  ids->clear();
  for (size_t i = 0; i < count; ++i) {
    sqlite3_int64 id = message_id(h, p, numbers[i]);
    // A message named twice would be moved, removed or copied twice.
    if (id < 0 || std::find(ids->begin(), ids->end(), id) != ids->end()) return false;
    ids->push_back(id);
  }
  return true;
}

bool step_id(sqlite3 *h, const char *sql, sqlite3_int64 id, const vm_place *to = nullptr, long long number = 0) {
  vm_stmt s = vm_prepare(h, sql);
  if (!s || sqlite3_bind_int64(s.get(), 1, id) != SQLITE_OK) return false;
  if (to &&
      (sqlite3_bind_int(s.get(), 2, to->folder) != SQLITE_OK || sqlite3_bind_int64(s.get(), 3, number) != SQLITE_OK))
    return false;
  return sqlite3_step(s.get()) == SQLITE_DONE && sqlite3_changes(h) == 1;
}

bool copy_record(sqlite3 *h, sqlite3_int64 id, const vm_place &to, long long number, sqlite3_int64 *copy) {
  vm_stmt s = vm_prepare(h, COPY_SQL);
  if (!s || sqlite3_bind_int64(s.get(), 1, id) != SQLITE_OK || !vm_bind_text(s.get(), 2, to.mailbox) ||
      !vm_bind_text(s.get(), 3, to.context) || sqlite3_bind_int(s.get(), 4, to.folder) != SQLITE_OK ||
      sqlite3_bind_int64(s.get(), 5, number) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE ||
      sqlite3_changes(h) != 1)
    return false;
  *copy = sqlite3_last_insert_rowid(h);
  return true;
}

// Runs `work` inside one transaction; commits when it succeeds, rolls back otherwise. Sound files
// named in `written` are removed on a rollback; those in `doomed` are removed after a commit.
template <typename Work>
int in_transaction(Work &&work) {
  return db_with_handle([&](sqlite3 *h) {
    std::vector<std::string> written, doomed;
    if (!vm_exec(h, "BEGIN IMMEDIATE")) return -1;
    if (!work(h, &written, &doomed) || !vm_exec(h, "COMMIT")) {
      vm_exec(h, "ROLLBACK");
      for (const std::string &f : written) unlink(f.c_str());
      return -1;
    }
    for (const std::string &f : doomed) unlink(f.c_str());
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
    for (size_t i = 0; i < num_msgs; ++i) {
      if (from.folder == to.folder) {  // already there: it keeps its number
        fresh[i] = old_msg_ids[i];
        continue;
      }
      long long n = vm_lowest_free_number(h, to.mailbox, to.context, to.folder);
      if (n < 0 || n > INT32_MAX || !step_id(h, MOVE_SQL, ids[i], &to, n)) return false;
      fresh[i] = static_cast<int>(n);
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
    if (!message_ids(h, at, num_msgs, msgs, &ids)) return false;
    for (sqlite3_int64 id : ids) {
      if (!step_id(h, REMOVE_SQL, id)) return false;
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
    if (!message_ids(h, from, num_msgs, msg_ids, &ids)) return false;
    for (size_t i = 0; i < num_msgs; ++i) {
      long long n = vm_lowest_free_number(h, to.mailbox, to.context, to.folder);
      sqlite3_int64 copy = 0;
      if (n < 0 || n > INT32_MAX || !copy_record(h, ids[i], to, n, &copy)) return false;
      written->push_back(vm_sound_path(copy));
      if (!vm_copy_sound(vm_sound_path(ids[i]), written->back())) return false;
      if (delete_old) {
        if (!step_id(h, REMOVE_SQL, ids[i])) return false;
        doomed->push_back(vm_sound_path(ids[i]));
      }
      fresh[i] = static_cast<int>(n);
    }
    return true;
  });
  if (rc == 0)
    for (size_t i = 0; i < num_msgs; ++i) msg_ids[i] = fresh[i];
  return rc;
}

}  // extern "C"
