// Escaping of texts for JSON strings and XML character data or attributes, into a caller's
// bounded buffer.
#pragma once

// Both copy `text` into `out` (`size` bytes, at least 1) replacing the characters that would break
// the surrounding document; a replacement is written whole or the walk stops there. They return
// `out` so that a call can stand as an argument of a formatted append.
char *phone_json_escape(const char *text, char *out, int size);
char *phone_xml_escape(const char *text, char *out, int size);
