// The host database: one SQLite table of "/family/key" -> value, written with bound parameters
// only, in WAL mode with full synchronisation so that a put that returned survives a crash.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/db.h"
#include "corvane/logger.h"
#include "corvane/strings.h"
#include "db_internal.h"
#include "host_services.h"
#include "sqlite_stmt.h"

namespace {

struct database {
  std::mutex lock;  // guards everything below; one statement runs at a time
  sqlite3 *handle = nullptr;
  std::string path;
  long failed_writes = 0;  // in the current failure streak; 0 while writes work
};

constexpr const char *PUT_FAILED_TEXT = "Unable to store database key /%s/%s: %s (further failures not logged)\n";
constexpr const char *PUTS_WORK_AGAIN_TEXT = "Database writes work again after %ld failed writes.\n";

database &db() {
  static database *d = new database;  // never destroyed
  return *d;
}

using corvane::sqlite_stmt_ptr;
using stmt_ptr = sqlite_stmt_ptr;

stmt_ptr prepare(sqlite3 *h, const char *sql) {
  stmt_ptr s = corvane::sqlite_prepare(h, sql);
  if (!s) cvn_log(LOG_ERROR, "Database statement failed to prepare: %s\n", sqlite3_errmsg(h));
  return s;
}

bool bind(sqlite3_stmt *s, int index, const std::string &value) { return corvane::sqlite_bind_text(s, index, value); }

// "/family" or "/family/key"; NULL or "" parts are left out.
std::string path_of(const char *family, const char *key) {
  std::string p = "/";
  p += family ? family : "";
  if (key && *key) {
    p += "/";
    p += key;
  }
  return p;
}

// Keys under a prefix: the prefix itself or "prefix/..." (whole segments only). The range
// ["prefix/", "prefix0") holds exactly the keys that start with "prefix/" ('0' follows '/').
constexpr const char TREE_SQL[] =
    "SELECT key, value FROM cvn_db WHERE key = ?1 OR (key >= ?2 AND key < ?3) ORDER BY key";
constexpr const char DELTREE_SQL[] = "DELETE FROM cvn_db WHERE key = ?1 OR (key >= ?2 AND key < ?3)";

bool bind_tree(sqlite3_stmt *s, const std::string &prefix) {
  return bind(s, 1, prefix) && bind(s, 2, prefix + "/") && bind(s, 3, prefix + "0");
}

// The database holds session ids, MAC addresses, client certificates and phone locations: its
// file and the journal files SQLite makes beside it (which take the database file's mode) are
// readable by the owner alone, whatever the umask and the mode of the directory, and a file
// left wider by an earlier run is narrowed.
constexpr mode_t DB_FILE_MODE = 0600;
constexpr const char *DB_SIDE_FILES[] = {"-wal", "-shm", "-journal"};

bool make_private(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, DB_FILE_MODE);
  if (fd < 0) return false;
  bool ok = fchmod(fd, DB_FILE_MODE) == 0;
  close(fd);
  for (const char *side : DB_SIDE_FILES) {
    std::string other = path + side;
    if (access(other.c_str(), F_OK) == 0 && chmod(other.c_str(), DB_FILE_MODE) != 0) ok = false;
  }
  return ok;
}

int db_service_start(const corvane::host_paths &paths) {
  return corvane::db_open(paths.data_dir + "/" + corvane::DB_FILE_NAME);
}

}  // namespace

namespace corvane {

int db_open(const std::string &path) {
  db_close();
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!make_private(path)) {
    cvn_log(LOG_ERROR, "Unable to make the host database '%s' private: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  sqlite3 *h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    cvn_log(LOG_ERROR, "Unable to open the host database '%s': %s\n", path.c_str(), h ? sqlite3_errmsg(h) : "");
    sqlite3_close(h);
    return -1;
  }
  const char *setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
      "CREATE TABLE IF NOT EXISTS cvn_db (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
  char *err = nullptr;
  if (sqlite3_exec(h, setup, nullptr, nullptr, &err) != SQLITE_OK) {
    cvn_log(LOG_ERROR, "Unable to set up the host database '%s': %s\n", path.c_str(), err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
    return -1;
  }
  sqlite3_busy_timeout(h, 5000);
  d.handle = h;
  d.path = path;
  d.failed_writes = 0;
  return 0;
}

void db_close(void) {
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (d.handle) sqlite3_close(d.handle);
  d.handle = nullptr;
  d.path.clear();
}

std::string db_current_path(void) {
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  return d.path;
}

int db_with_handle(int (*fn)(sqlite3 *handle, void *arg), void *arg) {
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  return d.handle ? fn(d.handle, arg) : -1;
}

std::map<std::string, std::string> db_dump(const std::string &family) {
  std::map<std::string, std::string> out;
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.handle) return out;
  stmt_ptr s =
      family.empty() ? prepare(d.handle, "SELECT key, value FROM cvn_db ORDER BY key") : prepare(d.handle, TREE_SQL);
  if (!s || (!family.empty() && !bind_tree(s.get(), path_of(family.c_str(), nullptr)))) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    const char *k = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
    const char *v = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 1));
    out[k ? k : ""] = v ? v : "";
  }
  return out;
}

}  // namespace corvane

extern "C" {

int cvn_db_put(const char *family, const char *key, const char *value) {
  if (!family || !*family || !key || !*key || !value) return -1;
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.handle) return -1;
  stmt_ptr s = prepare(d.handle, "INSERT OR REPLACE INTO cvn_db (key, value) VALUES (?1, ?2)");
  if (!s || !bind(s.get(), 1, path_of(family, key)) || !bind(s.get(), 2, value)) return -1;
  // A failing database (a full disk) fails every write: one line when the streak begins and one
  // when it ends, not one per write.
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    if (d.failed_writes++ == 0) cvn_log(LOG_WARNING, PUT_FAILED_TEXT, family, key, sqlite3_errmsg(d.handle));
    return -1;
  }
  if (d.failed_writes) {
    cvn_log(LOG_NOTICE, PUTS_WORK_AGAIN_TEXT, d.failed_writes);
    d.failed_writes = 0;
  }
  return 0;
}

int cvn_db_get(const char *family, const char *key, char *value, int valuelen) {
  if (value && valuelen > 0) value[0] = '\0';
  if (!family || !key || !value || valuelen <= 0) return -1;
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.handle) return -1;
  stmt_ptr s = prepare(d.handle, "SELECT value FROM cvn_db WHERE key = ?1");
  if (!s || !bind(s.get(), 1, path_of(family, key))) return -1;
  if (sqlite3_step(s.get()) != SQLITE_ROW) return -1;
  const char *v = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
  cvn_copy_string(value, v ? v : "", static_cast<size_t>(valuelen));
  return 0;
}

int cvn_db_del(const char *family, const char *key) {
  if (!family || !key) return -1;
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.handle) return -1;
  stmt_ptr s = prepare(d.handle, "DELETE FROM cvn_db WHERE key = ?1");
  if (!s || !bind(s.get(), 1, path_of(family, key)) || sqlite3_step(s.get()) != SQLITE_DONE) return -1;
  return sqlite3_changes(d.handle) > 0 ? 0 : -1;
}

int cvn_db_deltree(const char *family, const char *keytree) {
  if (!family || !*family) return -1;
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.handle) return -1;
  stmt_ptr s = prepare(d.handle, DELTREE_SQL);
  if (!s || !bind_tree(s.get(), path_of(family, keytree)) || sqlite3_step(s.get()) != SQLITE_DONE) return -1;
  return sqlite3_changes(d.handle);
}

struct cvn_db_entry *cvn_db_gettree(const char *family, const char *keytree) {
  if (!family || !*family) return nullptr;
  database &d = db();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.handle) return nullptr;
  stmt_ptr s = prepare(d.handle, TREE_SQL);
  if (!s || !bind_tree(s.get(), path_of(family, keytree))) return nullptr;
  cvn_db_entry *head = nullptr;
  cvn_db_entry **tail = &head;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    const char *k = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
    const char *v = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 1));
    size_t klen = k ? strlen(k) : 0;
    size_t vlen = v ? strlen(v) : 0;
    // One block per entry: the record, then the key, then the value.
    auto *e = static_cast<cvn_db_entry *>(malloc(sizeof(cvn_db_entry) + klen + vlen + 2));
    if (!e) {
      cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, __func__, __LINE__, __FILE__);
      break;
    }
    e->next = nullptr;
    e->key = reinterpret_cast<char *>(e + 1);
    e->data = e->key + klen + 1;
    memcpy(e->key, k ? k : "", klen + 1);
    memcpy(e->data, v ? v : "", vlen + 1);
    *tail = e;
    tail = &e->next;
  }
  return head;
}

void cvn_db_freetree(struct cvn_db_entry *entry) {
  while (entry) {
    cvn_db_entry *next = entry->next;
    free(entry);
    entry = next;
  }
}

}  // extern "C"

CORVANE_HOST_SERVICE(db_service, "database", 10, db_service_start, corvane::db_close, nullptr);
