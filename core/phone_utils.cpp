// Escaping of texts for JSON strings and for XML, into bounded buffers.
#include "phone_utils.h"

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

// One pass: one byte is always kept for the terminator. A special character whose replacement
// does not fit ends the walk, so no bare special character ever reaches a document.
char *escape(const char *text, char *out, int size, replacement_fn replacement) {
  int room = size - 1;
  char *dst = out;
  for (const char *p = text; *p && room > 0; ++p) {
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
  *dst = '\0';
  return out;
}

}  // namespace

char *phone_json_escape(const char *text, char *out, int size) { return escape(text, out, size, json_replacement); }
char *phone_xml_escape(const char *text, char *out, int size) { return escape(text, out, size, xml_replacement); }
