// The voicemail store. Records live in a table of the host database, one row per message, keyed
// by (mailbox, context, folder, number); a message's sound file is named by the row's id alone,
// so moving a message between folders changes one row and no file. Every change is one
// transaction: a sound file is written before the row that names it is committed, so a crash
// leaves at most an unreferenced file, never a record without its sound or a message twice; the
// store removes such files when it starts. A folder holds at most its mailbox's limit of
// messages: a deposit or a forward that would pass it fails whole.
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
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

constexpr const char SCHEMA_SQL[] =
    "CREATE TABLE IF NOT EXISTS cvn_vm_messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, mailbox TEXT NOT NULL, context TEXT NOT NULL,"
    " folder INTEGER NOT NULL, number INTEGER NOT NULL, callerid TEXT NOT NULL,"
    " origtime INTEGER NOT NULL, duration INTEGER NOT NULL, UNIQUE (mailbox, context, folder, number));"
    "CREATE INDEX IF NOT EXISTS cvn_vm_messages_by_date ON cvn_vm_messages (mailbox, context, folder, origtime, "
    "number)";
constexpr const char IDS_SQL[] = "SELECT id FROM cvn_vm_messages";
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

constexpr const char MAXMSG_KEY[] = "maxmsg";
constexpr const char LOG_BAD_GENERAL_MAXMSG[] =
    "voicemail.conf: maxmsg '%s' of [general] is not a whole number from 1 to %d; each folder holds at most %d "
    "messages\n";
constexpr const char LOG_BAD_MAILBOX_MAXMSG[] =
    "voicemail.conf: maxmsg '%s' of mailbox %s@%s is not a whole number from 1 to %d; its folders hold at most %d "
    "messages each\n";
constexpr const char LOG_FOLDER_FULL[] =
    "Voicemail folder %s of %s@%s holds %lld messages; %zu more would pass its limit of %d\n";
constexpr const char LOG_SWEPT[] = "Removed %zu voicemail sound files that no message names\n";

using mailbox_key = std::pair<std::string, std::string>;  // (mailbox, context)
struct mailbox_list {
  std::mutex lock;                   // guards boxes
  std::map<mailbox_key, int> boxes;  // each mailbox's limit a folder
};
mailbox_list &mailboxes() {
  static mailbox_list *m = new mailbox_list;  // never destroyed
  return *m;
}

// A limit as configured: a whole number from 1 to VM_MAXMSG_CEILING, blanks around it allowed;
// -1 for any other text.
int read_limit(const std::string &text) {
  const size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return -1;
  const std::string digits = text.substr(b, e - b + 1);
  if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int n = atoi(digits.c_str());
  return n >= 1 && n <= VM_MAXMSG_CEILING ? n : -1;
}

// The `maxmsg` option of a mailbox entry's value ("PIN,name,email,pager,options", the options
// apart by "|"), when it has one.
bool mailbox_option_maxmsg(const char *value, std::string *out) {
  std::string v = value ? value : "";
  for (int field = 0; field < 4; ++field) {
    const size_t comma = v.find(',');
    if (comma == std::string::npos) return false;
    v.erase(0, comma + 1);
  }
  for (size_t start = 0; start <= v.size();) {
    size_t bar = v.find('|', start);
    if (bar == std::string::npos) bar = v.size();
    const std::string option = v.substr(start, bar - start);
    const size_t eq = option.find('=');
    if (eq != std::string::npos) {
      std::string key = option.substr(0, eq);
      key.erase(0, key.find_first_not_of(" \t"));
      key.erase(key.find_last_not_of(" \t") + 1);
      if (!strcasecmp(key.c_str(), MAXMSG_KEY)) {
        *out = option.substr(eq + 1);
        return true;
      }
    }
    start = bar + 1;
  }
  return false;
}

// The limit of [general], VM_DEFAULT_MAXMSG when it sets none or one that cannot be used.
int general_limit(cvn_config *cfg) {
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    if (strcasecmp(cat, "general")) continue;
    for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) {
      if (strcasecmp(v->name, MAXMSG_KEY)) continue;
      const int n = read_limit(v->value ? v->value : "");
      if (n > 0) return n;
      cvn_log(LOG_WARNING, LOG_BAD_GENERAL_MAXMSG, v->value ? v->value : "", VM_MAXMSG_CEILING, VM_DEFAULT_MAXMSG);
      return VM_DEFAULT_MAXMSG;
    }
  }
  return VM_DEFAULT_MAXMSG;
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

// True only when every statement in sql ran; SCHEMA_SQL holds two.
bool exec(sqlite3 *h, const char *sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Removes the sound files that no record names; false (nothing removed) when the records cannot
// be read, since then every file may be one a record names.
bool sweep_spool(void) {
  std::unordered_set<long long> named;
  int rc = db_with_handle([&named](sqlite3 *h) {
    stmt_ptr s = prepare(h, IDS_SQL);
    if (!s) return -1;
    int step;
    while ((step = sqlite3_step(s.get())) == SQLITE_ROW) named.insert(sqlite3_column_int64(s.get(), 0));
    return step == SQLITE_DONE ? 0 : -1;
  });
  if (rc != 0) return false;
  const size_t removed = vm_spool_sweep(named);
  if (removed) cvn_log(LOG_NOTICE, LOG_SWEPT, removed);
  return true;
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

void vm_mailboxes_configure(cvn_config *cfg) {
  std::map<mailbox_key, int> boxes;
  const int general = general_limit(cfg);
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    if (!strcasecmp(cat, "general") || !strcasecmp(cat, "zonemessages")) continue;
    for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) {
      int limit = general;
      std::string option;
      if (mailbox_option_maxmsg(v->value, &option)) {
        limit = read_limit(option);
        if (limit < 0) {
          cvn_log(LOG_WARNING, LOG_BAD_MAILBOX_MAXMSG, option.c_str(), v->name, cat, VM_MAXMSG_CEILING, general);
          limit = general;
        }
      }
      boxes.emplace(mailbox_key(v->name, cat), limit);
    }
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

bool vm_mailbox_exists(const std::string &mailbox, const std::string &context) {
  return vm_mailbox_limit(mailbox, context) > 0;
}

int vm_mailbox_limit(const std::string &mailbox, const std::string &context) {
  mailbox_list &m = mailboxes();
  std::lock_guard<std::mutex> g(m.lock);
  auto it = m.boxes.find({mailbox, context.empty() ? VM_DEFAULT_CONTEXT : context});
  return it == m.boxes.end() ? -1 : it->second;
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

int vm_deposit(const std::string &mailbox, const std::string &context_in, int folder, int seconds,
               const std::string &callerid, unsigned *number) {
  const std::string context = context_in.empty() ? VM_DEFAULT_CONTEXT : context_in;
  const int limit = vm_mailbox_limit(mailbox, context);
  if (folder < 0 || folder >= CVN_VM_FOLDER_COUNT || seconds < 0 || limit < 0) return -1;
  const time_t now = cvn_time_now();
  return db_with_handle([&](sqlite3 *h) {
    if (!exec(h, "BEGIN IMMEDIATE")) return -1;
    std::vector<long long> n;
    long long held = 0;
    bool ok = vm_free_numbers(h, mailbox, context, folder, 1, &n, &held) &&
              vm_folder_has_room(mailbox, context, folder, limit, held, 1);
    stmt_ptr s = ok ? prepare(h, INSERT_SQL) : nullptr;
    ok = s && bind_text(s.get(), 1, mailbox) && bind_text(s.get(), 2, context) &&
         sqlite3_bind_int(s.get(), 3, folder) == SQLITE_OK && sqlite3_bind_int64(s.get(), 4, n[0]) == SQLITE_OK &&
         bind_text(s.get(), 5, callerid) && sqlite3_bind_int64(s.get(), 6, now) == SQLITE_OK &&
         sqlite3_bind_int(s.get(), 7, seconds) == SQLITE_OK && sqlite3_step(s.get()) == SQLITE_DONE;
    const std::string path = ok ? vm_sound_path(sqlite3_last_insert_rowid(h)) : "";
    ok = ok && vm_sound_write_silence(path, seconds) && vm_spool_sync();
    if (!ok || !exec(h, "COMMIT")) {
      exec(h, "ROLLBACK");
      if (!path.empty()) unlink(path.c_str());
      cvn_log(LOG_WARNING, "Unable to record a voicemail message for %s@%s\n", mailbox.c_str(), context.c_str());
      return -1;
    }
    if (number) *number = static_cast<unsigned>(n[0]);
    return 0;
  });
}

bool vm_free_numbers(sqlite3 *h, const std::string &mailbox, const std::string &context, int folder, size_t count,
                     std::vector<long long> *numbers, long long *held) {
  numbers->clear();
  *held = 0;
  stmt_ptr s = prepare(h, NUMBERS_SQL);
  if (!s || !bind_text(s.get(), 1, mailbox) || !bind_text(s.get(), 2, context) ||
      sqlite3_bind_int(s.get(), 3, folder) != SQLITE_OK)
    return false;
  long long next = 0;  // the lowest number not yet seen taken
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const long long taken = sqlite3_column_int64(s.get(), 0);
    for (; next < taken && numbers->size() < count; ++next) numbers->push_back(next);
    if (taken >= next) next = taken + 1;
    ++*held;
  }
  for (; numbers->size() < count; ++next) numbers->push_back(next);
  return rc == SQLITE_DONE;
}

bool vm_folder_has_room(const std::string &mailbox, const std::string &context, int folder, int limit, long long held,
                        size_t adding) {
  if (held + static_cast<long long>(adding) <= limit) return true;
  cvn_log(LOG_WARNING, LOG_FOLDER_FULL, FOLDER_NAMES[folder], mailbox.c_str(), context.c_str(), held, adding, limit);
  return false;
}

int vm_store_start(const std::string &data_dir) {
  if (vm_spool_open(data_dir) != 0) return -1;
  if (db_with_handle([](sqlite3 *h) { return exec(h, SCHEMA_SQL) ? 0 : -1; }) != 0) {
    cvn_log(LOG_ERROR, "Unable to set up the voicemail store\n");
    return -1;
  }
  if (!sweep_spool()) cvn_log(LOG_WARNING, "Unable to read the voicemail records: sound files left unswept\n");
  return vm_cli_register();
}

// Commands go first, so none is offered once the mailbox list is empty.
void vm_store_stop(void) {
  vm_cli_unregister();
  vm_mailboxes_clear();
}

}  // namespace corvane

extern "C" {

struct cvn_vm_mailbox_snapshot *cvn_vm_mailbox_snapshot_create(const char *mailbox, const char *context,
                                                               const char *folder, int descending, int by_date, int) {
  using namespace corvane;
  if (!mailbox || !*mailbox) return nullptr;
  const std::string box = mailbox;
  const std::string ctx = context && *context ? context : VM_DEFAULT_CONTEXT;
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
      if (f < 0 || f >= CVN_VM_FOLDER_COUNT) continue;
      snapshot_storage::message &m = storage->messages.emplace_back();
      m.record.msg_number = static_cast<unsigned>(sqlite3_column_int64(s.get(), 1));
      m.record.folder_name = FOLDER_NAMES[f];
      m.callerid = column_text(s.get(), 2);
      m.date = format_date(static_cast<time_t>(sqlite3_column_int64(s.get(), 3)));
      m.duration = column_text(s.get(), 4);
      m.sound = vm_sound_path(sqlite3_column_int64(s.get(), 5));
    }
    return step == SQLITE_DONE ? 0 : -1;
  });
  if (rc != 0) return nullptr;
  auto *holder = new (std::nothrow) snapshot_holder{};
  if (!holder) return nullptr;
  cvn_vm_msg_snapshot *tails[CVN_VM_FOLDER_COUNT] = {};
  for (snapshot_storage::message &m : storage->messages) {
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
