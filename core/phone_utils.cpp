// Escaping of texts for JSON strings and for XML, into bounded buffers, and the cuts of texts to
// a byte limit at the end of a whole UTF-8 character.
#include "phone_utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "phone_file_version.h"

PHONE_FILE_VERSION("phone_utils.cpp", "$Revision: 228 $")

namespace {

using replacement_fn = const char *(*)(char c);

// JSON strings cannot carry control characters raw; each is written as its \u escape.
constexpr const char *JSON_CONTROL_ESCAPES[0x20] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\u0009", "\\u000A", "\\u000B", "\\u000C", "\\u000D", "\\u000E", "\\u000F",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001A", "\\u001B", "\\u001C", "\\u001D", "\\u001E", "\\u001F",
};

// An apostrophe needs no escape in a JSON string (and "\\'" is not JSON): it is copied as it is.
const char *json_replacement(char c) {
  if (static_cast<unsigned char>(c) < 0x20) return JSON_CONTROL_ESCAPES[static_cast<unsigned char>(c)];
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

// XML 1.0 cannot carry control characters other than tab, LF and CR, not even as references:
// they are dropped (an empty replacement).
const char *xml_replacement(char c) {
  if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return "";
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes of the character a lead byte starts; 1 for any byte that starts none
// (ASCII, and bytes no UTF-8 text holds, which a cut leaves as they are).
size_t sequence_length(unsigned char c) {
  if (c >= 0xC0 && c < 0xE0) return 2;
  if (c >= 0xE0 && c < 0xF0) return 3;
  if (c >= 0xF0 && c < 0xF8) return 4;
  return 1;
}

// One pass: one byte is always kept for the terminator. A special character whose replacement
// does not fit ends the walk, so no bare special character ever reaches a document; a walk that
// ends before the text does is a cut, and keeps only whole characters.
char *escape(const char *text, char *out, int size, replacement_fn replacement) {
  int room = size - 1;
  char *dst = out;
  const char *p = text;
  for (; *p && room > 0; ++p) {
    const char *rep = replacement(*p);
    if (!rep) {
      *dst++ = *p;
      --room;
      continue;
    }
    int len = static_cast<int>(strlen(rep));
    if (room <= len) break;
    memcpy(dst, rep, len);
    dst += len;
    room -= len;
  }
  if (*p) dst = out + phone_utf8_whole(out, static_cast<size_t>(dst - out));
  *dst = '\0';
  return out;
}

}  // namespace

char *phone_json_escape(const char *text, char *out, int size) { return escape(text, out, size, json_replacement); }
char *phone_xml_escape(const char *text, char *out, int size) { return escape(text, out, size, xml_replacement); }

size_t phone_utf8_whole(const char *text, size_t len) {
  // A character is at most four bytes: at most three continuation bytes follow its lead.
  size_t lead = len;
  while (lead > 0 && len - lead < 3 && is_continuation(static_cast<unsigned char>(text[lead - 1]))) --lead;
  if (lead == 0) return len;
  const size_t have = len - lead + 1;
  return have < sequence_length(static_cast<unsigned char>(text[lead - 1])) ? lead - 1 : len;
}

char *phone_copy_text(char *out, const char *text, size_t size) {
  if (size == 0) return out;
  if (!text) text = "";
  size_t n = strnlen(text, size - 1);
  if (text[n]) n = phone_utf8_whole(text, n);
  memmove(out, text, n);
  out[n] = '\0';
  return out;
}

int phone_format_text(char *out, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out, size, fmt, ap);
  va_end(ap);
  if (n >= 0 && size > 0 && static_cast<size_t>(n) >= size) out[phone_utf8_whole(out, size - 1)] = '\0';
  return n;
}
