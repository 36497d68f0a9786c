// Look-ups in the protocol tables.
#include "phone_protocol.h"

#include <strings.h>

// Both request look-ups scan one table, ignoring case; a null, empty or unknown name gives
// nullptr, and a hit points into the table itself, so callers must not free it.
const phone_request_type *phone_request_type_find(const char *request) {
  if (!request || !*request) return nullptr;
  for (const auto &t : phone_request_types) {
    if (!strcasecmp(t.request, request)) return &t;
  }
  return nullptr;
}

const char *phone_response_type_for(const char *request) {
  const phone_request_type *t = phone_request_type_find(request);
  return t ? t->response : nullptr;
}

const char *phone_status_text_of(int code) {
  for (const auto &s : phone_status_texts) {
    if (s.code == code) return s.text;
  }
  // An unlisted code still gets a text, because plan_send passes the result to strlen without a
  // null check.
  return PHONE_STATUS_TEXT_OTHER;
}
