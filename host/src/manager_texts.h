// Host-private: every text the manager interface writes to its clients, in one place.
#pragma once

namespace corvane::mantext {

// The first line a client reads: the server's name and version.
constexpr const char GREETING_FMT[] = "Corvane Manager/%s\r\n";

// These two are the values of an answer's Response line.
constexpr const char SUCCESS[] = "Success";
constexpr const char ERROR[] = "Error";

constexpr const char MISSING_ACTION[] = "Missing action in request";
constexpr const char UNKNOWN_ACTION[] = "Invalid/unknown command";
constexpr const char PERMISSION_DENIED[] = "Permission denied";
constexpr const char AUTH_REQUIRED[] = "Authentication required";
constexpr const char AUTH_ACCEPTED[] = "Authentication accepted";
constexpr const char AUTH_FAILED[] = "Authentication failed";
constexpr const char GOODBYE[] = "Goodbye";
constexpr const char LINE_TOO_LONG[] = "Line too long";
constexpr const char TOO_MANY_LINES[] = "Too many lines in one action";
constexpr const char PONG[] = "Pong";
// Why a connection, or a login, is refused before it is closed.
constexpr const char TOO_MANY_WAITING[] = "Too many connections are waiting to log in";
constexpr const char TOO_MANY_WAITING_FROM_ADDRESS[] = "Too many connections from this address are waiting to log in";
constexpr const char TOO_MANY_SESSIONS[] = "Too many sessions are logged in";
constexpr const char LOGIN_BACKOFF_FMT[] = "Too many failed logins from this address; try again in %ld s";

// Log lines; a secret never appears in them.
constexpr const char LOG_LISTENING[] = "Manager listening on %s:%d\n";
constexpr const char LOG_BIND_FAILED[] = "Unable to bind the manager listener to %s:%d: %s\n";
constexpr const char LOG_BAD_ADDRESS[] = "Invalid manager bind address '%s'.\n";
constexpr const char LOG_BAD_PORT[] = "Invalid manager port '%s' in %s.\n";
constexpr const char LOG_LOGGED_ON[] = "Manager '%s' logged on from %s\n";
constexpr const char LOG_LOGGED_OFF[] = "Manager '%s' logged off from %s\n";
constexpr const char LOG_LOGIN_FAILED[] = "Failed manager login for '%s' from %s\n";
constexpr const char LOG_DROPPED[] = "Manager connection from %s closed: %s\n";
constexpr const char LOG_REFUSED[] = "Manager connection from %s refused: %s (%lu refused in all)\n";
constexpr const char LOG_SLOW_CLIENT[] = "its output is not being read";
constexpr const char LOG_TOO_MANY_FAILURES[] = "too many failed logins";
constexpr const char LOG_WAKE_FAILED[] = "Unable to wake the manager listener.\n";
constexpr const char LOG_ACTION_TAKEN[] = "Manager action '%s' is already registered.\n";

}  // namespace corvane::mantext
