// The voicemail store. Records live in a table of the host database, one row per message, keyed
// by (mailbox, context, folder, number); a message's sound file is named by the row's id alone,
// so moving a message between folders changes one row and no file. Every change is one
// transaction: a sound file is written before the row that names it is committed, so a crash
// leaves at most an unreferenced file, never a record without its sound or a message twice.
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "corvane/logger.h"
#include "corvane/utils.h"
#include "corvane/voicemail.h"
#include "db_internal.h"
#include "host_services.h"
#include "sqlite_stmt.h"
#include "voicemail_internal.h"

namespace corvane {
namespace {

// A row's folder column holds an index into this array, so reordering the names would relabel
// messages already stored.
constexpr const char *FOLDER_NAMES[CVN_VM_FOLDER_COUNT] = {"INBOX", "Old",   "Work",  "Family", "Friends", "Cust1",
                                                           "Cust2", "Cust3", "Cust4", "Cust5",  "Deleted", "Urgent"};

// AUTOINCREMENT keeps the id of a deleted row from being given out again, so a new message cannot
// take over an old message's sound file name. The UNIQUE key refuses two messages with one number
// in a folder.
constexpr const char SCHEMA_SQL[] =
    "CREATE TABLE IF NOT EXISTS cvn_vm_messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, mailbox TEXT NOT NULL, context TEXT NOT NULL,"
    " folder INTEGER NOT NULL, number INTEGER NOT NULL, callerid TEXT NOT NULL,"
    " origtime INTEGER NOT NULL, duration INTEGER NOT NULL, UNIQUE (mailbox, context, folder, number));"
    "CREATE INDEX IF NOT EXISTS cvn_vm_messages_by_date ON cvn_vm_messages (mailbox, context, folder, origtime, "
    "number)";
// The ascending order is what lets lowest_free_number stop at the first gap.
constexpr const char NUMBERS_SQL[] =
    "SELECT number FROM cvn_vm_messages WHERE mailbox = ?1 AND context = ?2 AND folder = ?3 ORDER BY number";
// The id is left out so that SQLite assigns it; vm_deposit reads it back to name the sound file.
constexpr const char INSERT_SQL[] =
    "INSERT INTO cvn_vm_messages (mailbox, context, folder, number, callerid, origtime, duration)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The snapshot's lists: by folder, then by date or number as asked; equal dates by number.
constexpr const char *SNAPSHOT_SQL[2][2] = {
    {"SELECT folder, number, callerid, origtime, duration, id FROM cvn_vm_messages"
     " WHERE mailbox = ?1 AND context = ?2 AND (?3 < 0 OR folder = ?3) ORDER BY folder, number ASC",
     "SELECT folder, number, callerid, origtime, duration, id FROM cvn_vm_messages"
     " WHERE mailbox = ?1 AND context = ?2 AND (?3 < 0 OR folder = ?3) ORDER BY folder, number DESC"},
    {"SELECT folder, number, callerid, origtime, duration, id FROM cvn_vm_messages"
     " WHERE mailbox = ?1 AND context = ?2 AND (?3 < 0 OR folder = ?3) ORDER BY folder, origtime ASC, number ASC",
     "SELECT folder, number, callerid, origtime, duration, id FROM cvn_vm_messages"
     " WHERE mailbox = ?1 AND context = ?2 AND (?3 < 0 OR folder = ?3) ORDER BY folder, origtime DESC, number DESC"},
};
constexpr const char DATE_FORMAT[] = "%Y-%m-%d %H:%M:%S";

// Silent sound: 8 kHz, 16-bit mono PCM in a RIFF/WAVE file.
constexpr int SAMPLE_RATE = 8000;
constexpr int BYTES_PER_SAMPLE = 2;

// The configured mailboxes, held in memory only. Deposits and snapshots check this set first, so
// rows of a mailbox no longer configured stay in the table but cannot be reached through them.
struct mailbox_list {
  std::mutex lock;                                      // guards boxes
  std::set<std::pair<std::string, std::string>> boxes;  // (mailbox, context)
};
mailbox_list &mailboxes() {
  static mailbox_list *m = new mailbox_list;  // never destroyed
  return *m;
}

std::string &spool_dir() {
  static std::string *dir = new std::string;  // set at start, before any thread reads it
  return *dir;
}

using stmt_ptr = sqlite_stmt_ptr;

// The result is null on failure, already logged with SQLite's reason, so callers only have to test
// it.
stmt_ptr prepare(sqlite3 *h, const char *sql) {
  stmt_ptr s = sqlite_prepare(h, sql);
  if (!s) cvn_log(LOG_ERROR, "Voicemail statement failed to prepare: %s\n", sqlite3_errmsg(h));
  return s;
}

bool bind_text(sqlite3_stmt *s, int i, const std::string &v) { return sqlite_bind_text(s, i, v); }

// SQL NULL becomes "", so the result can be assigned to a std::string. The pointer belongs to the
// statement and goes stale at its next step; copy it at once.
const char *column_text(sqlite3_stmt *s, int i) {
  const unsigned char *t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char *>(t) : "";
}

// Record 7 gives "<spool>/7.wav". Writer and readers both derive the path here, which is why no
// path is stored in the row.
std::string sound_path(sqlite3_int64 id) { return spool_dir() + "/" + std::to_string(id) + ".wav"; }

// Appends the low bytes of v, least significant first, whatever the machine's byte order: v = 16
// in 4 bytes gives 10 00 00 00 in hex.
void put_le(std::string &out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes the silent file and makes it durable before its record is committed.
bool write_silence(const std::string &path, int seconds) {
  // Three seconds give 3 * 8000 * 2 = 48000 bytes of samples.
  const uint32_t data_len = static_cast<uint32_t>(seconds) * SAMPLE_RATE * BYTES_PER_SAMPLE;
  std::string head = "RIFF";
  // The RIFF length leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36. Three seconds give 48036 here, in a file of 48044 bytes.
  put_le(head, 36 + data_len, 4);
  head += "WAVEfmt ";
  put_le(head, 16, 4);
  put_le(head, 1, 2);  // PCM
  put_le(head, 1, 2);  // mono
  put_le(head, SAMPLE_RATE, 4);
  // Byte rate 16000, then 2 bytes per frame and 16 bits per sample, all derived from the constants
  // that also set data_len, so header and data agree.
  put_le(head, SAMPLE_RATE * BYTES_PER_SAMPLE, 4);
  put_le(head, BYTES_PER_SAMPLE, 2);
  put_le(head, 8 * BYTES_PER_SAMPLE, 2);
  head += "data";
  put_le(head, data_len, 4);
  // O_TRUNC matters because a crash before commit can leave a file behind while its id is rolled
  // back and later assigned again.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure and is not retried.
  bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  static const char zeros[4096] = {};
  for (uint32_t left = data_len; ok && left > 0;) {
    size_t n = left < sizeof zeros ? left : sizeof zeros;
    ok = write(fd, zeros, n) == static_cast<ssize_t>(n);
    left -= static_cast<uint32_t>(n);
  }
  // The calls stand before "&& ok" so that they run even after a failed write; the other way
  // round, close would be skipped and the descriptor leaked.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

// True only when every statement in sql ran; SCHEMA_SQL holds two.
bool exec(sqlite3 *h, const char *sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The lowest number not taken in a folder, or -1 when the store cannot be read.
long long lowest_free_number(sqlite3 *h, const std::string &mailbox, const std::string &context, int folder) {
  stmt_ptr s = prepare(h, NUMBERS_SQL);
  if (!s || !bind_text(s.get(), 1, mailbox) || !bind_text(s.get(), 2, context) ||
      sqlite3_bind_int(s.get(), 3, folder) != SQLITE_OK)
    return -1;
  // Counts up along the sorted numbers until one differs. With 0, 1 and 3 taken, next reaches 2,
  // the row holds 3, and 2 is the answer; an empty folder gives 0.
  long long next = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    if (sqlite3_column_int64(s.get(), 0) != next) break;
    ++next;
  }
  // SQLITE_ROW means the loop stopped at a gap, SQLITE_DONE that the numbers had none; any other
  // code is a read error.
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? next : -1;
}

// A snapshot and the texts its records point at.
struct snapshot_storage {
  struct message {
    cvn_vm_msg_snapshot record{};
    std::string callerid, date, duration, sound;
  };
  std::deque<message> messages;  // a deque keeps every record where it was made
};
struct snapshot_holder {
  cvn_vm_mailbox_snapshot snapshot;  // first: the public pointer is the holder's
  snapshot_storage *storage;
};

// The date is in UTC, not local time: 0 gives "1970-01-01 00:00:00".
std::string format_date(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, DATE_FORMAT, &tm);
  return buf;
}

}  // namespace

// Each section of the configuration is a context and each variable name in it a mailbox; the two
// skipped sections are not contexts. The new set is built without the lock and moved in whole, so
// a concurrent lookup sees the old list or the new one, never a mixture.
void vm_mailboxes_configure(cvn_config *cfg) {
  std::set<std::pair<std::string, std::string>> boxes;
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    if (!strcasecmp(cat, "general") || !strcasecmp(cat, "zonemessages")) continue;
    for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) boxes.emplace(v->name, cat);
  }
  mailbox_list &m = mailboxes();
  std::lock_guard<std::mutex> g(m.lock);
  m.boxes = std::move(boxes);
}

void vm_mailboxes_clear(void) {
  mailbox_list &m = mailboxes();
  std::lock_guard<std::mutex> g(m.lock);
  m.boxes.clear();
}

// An empty context means the default one. Names must match exactly, including case, unlike folder
// names.
bool vm_mailbox_exists(const std::string &mailbox, const std::string &context) {
  mailbox_list &m = mailboxes();
  std::lock_guard<std::mutex> g(m.lock);
  return m.boxes.count({mailbox, context.empty() ? VM_DEFAULT_CONTEXT : context}) > 0;
}

// Ignores case, so "inbox" gives 0 and "URGENT" 11. A null or unknown name gives -1.
int vm_folder_index(const char *name) {
  for (int i = 0; name && i < CVN_VM_FOLDER_COUNT; ++i)
    if (!strcasecmp(name, FOLDER_NAMES[i])) return i;
  return -1;
}

// Splits at the first '@': "100@sales" gives "100" and "sales", while "100" and "100@" both get
// the default context.
void vm_split_address(const std::string &address, std::string *mailbox, std::string *context) {
  size_t at = address.find('@');
  *mailbox = address.substr(0, at);
  *context = at == std::string::npos ? "" : address.substr(at + 1);
  if (context->empty()) *context = VM_DEFAULT_CONTEXT;
}

// Returns 0 once the message is committed, else -1 with neither row nor file kept. The row is
// inserted first because its id names the file, but it is committed only after the file is
// durable.
int vm_deposit(const std::string &mailbox, const std::string &context_in, int folder, int seconds,
               const std::string &callerid, unsigned *number) {
  // The row must hold the resolved name, since snapshots search by it.
  const std::string context = context_in.empty() ? VM_DEFAULT_CONTEXT : context_in;
  if (folder < 0 || folder >= CVN_VM_FOLDER_COUNT || seconds < 0 || !vm_mailbox_exists(mailbox, context)) return -1;
  const time_t now = cvn_time_now();
  return db_with_handle([&](sqlite3 *h) {
    // IMMEDIATE takes the write lock before the numbers are read, so no other connection can take
    // the free number before the insert.
    if (!exec(h, "BEGIN IMMEDIATE")) return -1;
    long long n = lowest_free_number(h, mailbox, context, folder);
    stmt_ptr s = n < 0 ? nullptr : prepare(h, INSERT_SQL);
    bool ok = s && bind_text(s.get(), 1, mailbox) && bind_text(s.get(), 2, context) &&
              sqlite3_bind_int(s.get(), 3, folder) == SQLITE_OK && sqlite3_bind_int64(s.get(), 4, n) == SQLITE_OK &&
              bind_text(s.get(), 5, callerid) && sqlite3_bind_int64(s.get(), 6, now) == SQLITE_OK &&
              sqlite3_bind_int(s.get(), 7, seconds) == SQLITE_OK && sqlite3_step(s.get()) == SQLITE_DONE;
    // An empty path records that the insert failed and there is no file to remove.
    const std::string path = ok ? sound_path(sqlite3_last_insert_rowid(h)) : "";
    ok = ok && write_silence(path, seconds);
    // A failed COMMIT ends here too, so the file is removed along with the row.
    if (!ok || !exec(h, "COMMIT")) {
      exec(h, "ROLLBACK");
      if (!path.empty()) unlink(path.c_str());
      cvn_log(LOG_WARNING, "Unable to record a voicemail message for %s@%s\n", mailbox.c_str(), context.c_str());
      return -1;
    }
    // Set only after the commit; on failure the caller's variable is left untouched.
    if (number) *number = static_cast<unsigned>(n);
    return 0;
  });
}

// The number stays free only while the caller's own write transaction keeps others out, so call
// this inside one.
long long vm_lowest_free_number(sqlite3 *h, const std::string &mailbox, const std::string &context, int folder) {
  return lowest_free_number(h, mailbox, context, folder);
}

std::string vm_sound_path(long long record_id) { return sound_path(record_id); }

// The spool path is set first because every sound path is built from it. Commands are registered
// last, when directory and table are ready to serve them.
int vm_store_start(const std::string &data_dir) {
  spool_dir() = data_dir + "/" + VM_SPOOL_DIR;
  // An existing directory is the normal case after the first start.
  if (mkdir(spool_dir().c_str(), 0700) != 0 && errno != EEXIST) {
    cvn_log(LOG_ERROR, "Unable to create the voicemail spool '%s'\n", spool_dir().c_str());
    return -1;
  }
  if (db_with_handle([](sqlite3 *h) { return exec(h, SCHEMA_SQL) ? 0 : -1; }) != 0) {
    cvn_log(LOG_ERROR, "Unable to set up the voicemail store\n");
    return -1;
  }
  return vm_cli_register();
}

// Commands go first, so none is offered once the mailbox list is empty.
void vm_store_stop(void) {
  vm_cli_unregister();
  vm_mailboxes_clear();
}

}  // namespace corvane

extern "C" {

// Works in two passes: rows are copied while the database handle is held, then linked into
// per-folder lists without it. A known mailbox with no messages gives a snapshot with zero counts;
// null means a bad argument or a failure. The caller releases the result with
// cvn_vm_mailbox_snapshot_destroy.
struct cvn_vm_mailbox_snapshot *cvn_vm_mailbox_snapshot_create(const char *mailbox, const char *context,
                                                               const char *folder, int descending, int by_date, int) {
  using namespace corvane;
  if (!mailbox || !*mailbox) return nullptr;
  const std::string box = mailbox;
  const std::string ctx = context && *context ? context : VM_DEFAULT_CONTEXT;
  // -1 selects every folder through "?3 < 0" in the query, so the next line must refuse an unknown
  // name, which also yields -1.
  const int only = folder && *folder ? vm_folder_index(folder) : -1;
  if ((folder && *folder && only < 0) || !vm_mailbox_exists(box, ctx)) return nullptr;
  auto storage = std::make_unique<snapshot_storage>();
  int rc = db_with_handle([&](sqlite3 *h) {
    stmt_ptr s = prepare(h, SNAPSHOT_SQL[by_date ? 1 : 0][descending ? 1 : 0]);
    if (!s || !bind_text(s.get(), 1, box) || !bind_text(s.get(), 2, ctx) ||
        sqlite3_bind_int(s.get(), 3, only) != SQLITE_OK)
      return -1;
    int step;
    while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
      int f = sqlite3_column_int(s.get(), 0);
      // The number comes from the table and indexes FOLDER_NAMES below, so a row out of range is
      // passed over.
      if (f < 0 || f >= CVN_VM_FOLDER_COUNT) continue;
      snapshot_storage::message &m = storage->messages.emplace_back();
      m.record.msg_number = static_cast<unsigned>(sqlite3_column_int64(s.get(), 1));
      m.record.folder_name = FOLDER_NAMES[f];
      m.callerid = column_text(s.get(), 2);
      m.date = format_date(static_cast<time_t>(sqlite3_column_int64(s.get(), 3)));
      // The column is an integer; SQLite converts it to text, 42 becoming "42".
      m.duration = column_text(s.get(), 4);
      m.sound = sound_path(sqlite3_column_int64(s.get(), 5));
    }
    // A read that broke off is a failure; the partial list is dropped.
    return step == SQLITE_DONE ? 0 : -1;
  });
  if (rc != 0) return nullptr;
  auto *holder = new (std::nothrow) snapshot_holder{};
  if (!holder) return nullptr;
  // The last record of each folder so far. Appending there keeps the query's order without walking
  // the list.
  cvn_vm_msg_snapshot *tails[CVN_VM_FOLDER_COUNT] = {};
  for (snapshot_storage::message &m : storage->messages) {
    // These pointers stay valid because neither the deque's elements nor their texts change again
    // before the snapshot is destroyed.
    m.record.callerid = m.callerid.c_str();
    m.record.origdate = m.date.c_str();
    m.record.duration = m.duration.c_str();
    m.record.sound_file = m.sound.c_str();
    int f = vm_folder_index(m.record.folder_name);
    if (tails[f])
      tails[f]->next = &m.record;
    else
      holder->snapshot.folders[f] = &m.record;
    tails[f] = &m.record;
    ++holder->snapshot.folder_msg_num[f];
    ++holder->snapshot.total_msg_num;
  }
  // Nothing can fail after this point; until here the unique_ptr frees the messages on an early
  // return.
  holder->storage = storage.release();
  return &holder->snapshot;
}

// Frees the records and their texts as well, so copy whatever must outlive the snapshot. The
// result is null in every case, which lets a caller clear its pointer in the same statement.
struct cvn_vm_mailbox_snapshot *cvn_vm_mailbox_snapshot_destroy(struct cvn_vm_mailbox_snapshot *snapshot) {
  if (!snapshot) return nullptr;
  auto *holder = reinterpret_cast<corvane::snapshot_holder *>(snapshot);
  delete holder->storage;
  delete holder;
  return nullptr;
}

// The name is static and must not be freed; an index out of range gives null.
const char *cvn_vm_index_to_foldername(int index) {
  return index >= 0 && index < CVN_VM_FOLDER_COUNT ? corvane::FOLDER_NAMES[index] : nullptr;
}

}  // extern "C"

namespace {
int vm_service_start(const corvane::host_paths &paths) { return corvane::vm_store_start(paths.data_dir); }
}  // namespace

CORVANE_HOST_SERVICE(vm_store_service, "voicemail store", 20, vm_service_start, corvane::vm_store_stop, nullptr);
