// Host-private: opening the host database and reading it for the CLI and the test API.
#pragma once

#include <map>
#include <string>

namespace corvane {

// The database file inside a data directory.
inline constexpr const char *DB_FILE_NAME = "corvane.sqlite3";

// Opens (creating when needed) the database file; closes one already open. 0, or -1.
int db_open(const std::string &path);
void db_close(void);
// The open file's path, "" when closed.
std::string db_current_path(void);
// Every key -> value under "/family" (every key for ""), in key order.
std::map<std::string, std::string> db_dump(const std::string &family);

}  // namespace corvane
