// Reading and writing the fields of stored records.
#include "phone_db_record.h"

#include <cstring>

namespace {

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

// Cuts the record in place, so the values point into it and live only as long as it does; absent
// keys stay null.
void phone_db_record_split(char *record, const char *const *keys, int nkeys, int rest_key, char **values) {
  for (int k = 0; k < nkeys; k++) values[k] = nullptr;
  if (!record) return;
  for (char *field = record;;) {
    // Tested before the cut, so this value keeps its semicolons: with rest key "r=", "a=1;r=x;y"
    // yields "x;y".
    if (rest_key >= 0 && rest_key < nkeys && starts_with(field, keys[rest_key])) {
      values[rest_key] = field + strlen(keys[rest_key]);
      return;
    }
    char *end = strchr(field, ';');
    if (end) *end = '\0';
    for (int k = 0; k < nkeys; k++) {
      if (k != rest_key && !values[k] && starts_with(field, keys[k])) {
        values[k] = field + strlen(keys[k]);
        break;
      }
    }
    if (!end) return;
    field = end + 1;
  }
}

// Stops at the separator the split cuts at: "a;b" gives "a", null gives an empty string.
std::string phone_db_field_value(const char *text) {
  if (!text) return {};
  return std::string(text, strcspn(text, ";"));
}
