// Host-private: opening the host database and reading it for the CLI and the test API.
#pragma once

#include <map>
#include <string>
#include <type_traits>

struct sqlite3;

namespace corvane {

// The database file inside a data directory.
inline constexpr const char *DB_FILE_NAME = "corvane.sqlite3";

// Opens (creating when needed) the database file; closes one already open. 0, or -1.
int db_open(const std::string &path);
void db_close(void);
// The open file's path, "" when closed.
std::string db_current_path(void);
// Runs `fn` on the open database with its lock held, so that nothing else runs a statement until
// it returns (a transaction it opens is its own); -1 without calling it when the database is closed.
int db_with_handle(int (*fn)(sqlite3 *handle, void *arg), void *arg);
template <class F>
int db_with_handle(F &&fn) {
  using fn_type = std::remove_reference_t<F>;
  return db_with_handle([](sqlite3 *h, void *a) { return (*static_cast<fn_type *>(a))(h); }, &fn);
}
// Every key -> value under "/family" (every key for ""), in key order.
std::map<std::string, std::string> db_dump(const std::string &family);

}  // namespace corvane
