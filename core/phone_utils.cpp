// Escaping of texts for JSON strings and for XML, into bounded buffers.
#include "phone_utils.h"

#include <cstring>

#include "phone_file_version.h"

PHONE_FILE_VERSION("phone_utils.cpp", "$Revision: 228 $")

namespace {

using replacement_fn = const char *(*)(char c);

const char *json_replacement(char c) {
  switch (c) {
    case '\'':
      return "\\'";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

const char *xml_replacement(char c) {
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
