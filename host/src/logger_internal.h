// Host-private: where log lines are written, and the debug levels.
#pragma once

#include <stdarg.h>

#include <functional>
#include <string>

namespace corvane {

// Whether lines are written out at all (the log observer sees them either way).
void log_set_echo(bool on);
// Where written lines go: stderr when no sink is set. The console sets one to print above its
// prompt. The sink is called with no host lock held.
void log_set_sink(std::function<void(const std::string &line)> sink);

// The text of a log line or verbose message as `fmt` and its arguments give it, with the control
// characters of every %s and %c value escaped (\r, \n, \t, \xNN for the others); the format's
// own text, its line breaks included, is kept as written, and so is one line break that ends a
// value standing last in the format (the caller's fixed text logged through "%s").
std::string log_format_escaped(const char *fmt, va_list ap);
// The escaped form of one value; `keep_final_newline` keeps one line break that ends it.
std::string log_escape(const std::string &value, bool keep_final_newline = false);

void debug_set_host(int level);
// A module's own debug level; 0 removes it.
void debug_set_module(const std::string &module, int level);

}  // namespace corvane
