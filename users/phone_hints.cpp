// Hint extensions: one `auto_hint_<line>` per internal line with a context, in that context, so
// that phones can watch each other's lines.
#include <cstdio>
#include <cstring>

#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "phone_user_config.h"
#include "phone_user_texts.h"
#include "scoped_lock.h"

void phone_hint_names(const char *line_name, char *exten, char *app) {
  snprintf(exten, PHONE_HINT_BUF_SIZE, PHONE_HINT_EXTEN_FMT, line_name);
  snprintf(app, PHONE_HINT_BUF_SIZE, PHONE_HINT_APP_FMT, line_name, line_name);
}

void phone_hint_remove(phone_line *line) {
  if (!line->hint_context[0]) return;
  char exten[PHONE_HINT_BUF_SIZE];
  char app[PHONE_HINT_BUF_SIZE];
  phone_hint_names(line->name, exten, app);
  cvn_context_remove_extension(line->hint_context, exten, PRIORITY_HINT, PHONE_USERS_REGISTRAR);
}

void phone_hint_update(phone_line *line) {
  phone_object_lock lock(line);
  if (line->flags & LINE_FLAG_EXTERNAL) return;
  // A line without a context keeps whatever hint an earlier run gave it.
  if (!line->context[0]) return;
  char exten[PHONE_HINT_BUF_SIZE];
  char app[PHONE_HINT_BUF_SIZE];
  phone_hint_names(line->name, exten, app);
  if (line->hint_context[0] && strcmp(line->hint_context, line->context))
    cvn_context_remove_extension(line->hint_context, exten, PRIORITY_HINT, PHONE_USERS_REGISTRAR);
  cvn_string_field_set(line, hint_context, line->context);
  if (!cvn_context_find_or_create(nullptr, nullptr, line->context, PHONE_USERS_REGISTRAR)) {
    // Only this line's hint is lost; the next run tries again.
    cvn_log(LOG_ERROR, PHONE_LOG_HINT_CONTEXT, line->context);
    return;
  }
  cvn_add_extension(line->context, 1, exten, PRIORITY_HINT, nullptr, nullptr, app, nullptr, nullptr,
                    PHONE_USERS_REGISTRAR);
}
