// Host-private: the prepared statements of the host database and of the voicemail store on it,
// each owned so that it is finalised on every path, and text bound as a copy of its bytes.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace corvane {

struct sqlite_stmt_deleter {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using sqlite_stmt_ptr = std::unique_ptr<sqlite3_stmt, sqlite_stmt_deleter>;

// The statement of `sql` on `h`, or null when it does not prepare (sqlite3_errmsg(h) says why;
// the caller logs it in its own words).
inline sqlite_stmt_ptr sqlite_prepare(sqlite3 *h, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return sqlite_stmt_ptr(s);
}

// Binds a copy of `value` (which may hold any bytes) to parameter `index`.
inline bool sqlite_bind_text(sqlite3_stmt *s, int index, const std::string &value) {
  return sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

}  // namespace corvane
