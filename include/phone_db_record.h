// Stored records of the host database: one text of "key=value" fields joined by ";".
//
// A record is read field by field, never by searching the whole text, so that text inside one
// field can never set another: a key counts only at the start of a field, the first field of a
// key wins, and one key may be named to run to the end of the record (";" included). Writers
// store every value that is not last cut at its first ";" (phone_db_field_value), which is what
// a reader would make of it anyway.
#pragma once

#include <string>

// Cuts `record` in place at every ";" it reads and sets values[i] to the text behind keys[i]
// (each key includes its "="), or to nullptr when no field starts with it. A field that starts
// with keys[rest_key] runs to the end of the record and ends the reading; rest_key -1: none.
void phone_db_record_split(char *record, const char *const *keys, int nkeys, int rest_key, char **values);

// `text` up to its first ";" ("" for none): how a value that is not last is stored.
std::string phone_db_field_value(const char *text);
