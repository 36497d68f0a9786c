// Escaping of texts for JSON strings and XML character data or attributes, into a caller's
// bounded buffer, and the cuts of texts to a byte limit that keep them whole UTF-8.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

// Both copy `text` into `out` (`size` bytes, at least 1) replacing the characters that would break
// the surrounding document; a replacement is written whole or the walk stops there, and a walk
// that stops inside a UTF-8 character drops the part of it already written. They return `out` so
// that a call can stand as an argument of a formatted append.
char *phone_json_escape(const char *text, char *out, int size);
char *phone_xml_escape(const char *text, char *out, int size);

// The length of the first `len` bytes of `text` without the UTF-8 character a cut after them
// would split: a trailing lead byte short of its continuation bytes goes, with them. Every cut of
// a text to a byte limit ends where this says, so a cut text stays whole UTF-8 and the same text
// is always cut the same way (stored keys and the keys looked up agree).
size_t phone_utf8_whole(const char *text, size_t len);

// Copies `text` (none counts as empty) into `out` (`size` bytes, at least 1): whole when it fits,
// otherwise its first size - 1 bytes backed off to the end of a whole character. Returns `out`.
char *phone_copy_text(char *out, const char *text, size_t size);

// snprintf whose cut, when the text does not fit, backs off to the end of a whole character.
// Returns what snprintf returns: the length of the whole text, so a caller can still tell a cut.
int phone_format_text(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// An escaper of the module's kind: copies `text` into `out` (`size` bytes) with replacements.
using phone_escape_fn = char *(*)(const char *text, char *out, int size);

// The widest replacement of each escaper ("&quot;", and a \u escape of a control character).
inline constexpr size_t PHONE_XML_WIDEST = 6;
inline constexpr size_t PHONE_JSON_WIDEST = 6;

// Escapes a whole value into a buffer large enough for any text of its length (no replacement is
// longer than `widest` bytes), so nothing is cut. An escaper writes a replacement only while more
// room than its length is left, hence the byte beyond the terminator's. The buffer is reused from
// call to call.
class phone_escaped_whole {
 public:
  phone_escaped_whole(phone_escape_fn fn, size_t widest) : fn_(fn), widest_(widest) {}
  const char *operator()(const char *text) {
    size_t len = strlen(text);
    size_t need = len > (static_cast<size_t>(INT_MAX) - 2) / widest_ ? static_cast<size_t>(INT_MAX) : len * widest_ + 2;
    if (buf_.size() < need) buf_.resize(need);
    return fn_(text, buf_.data(), static_cast<int>(need));
  }

 private:
  phone_escape_fn fn_;
  size_t widest_;
  std::string buf_;
};
