// User-list request: the JSON list of every phone, behind the global PIN when the session's
// flags ask for it.
#include <cstring>
#include <memory>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_documents.h"
#include "phone_handlers.h"
#include "phone_host_ptr.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_provisioning_texts.h"
#include "phone_session.h"
#include "phone_settings.h"
#include "scoped_lock.h"

namespace {

constexpr size_t DOCUMENT_INITIAL_SIZE = 1024;

}  // namespace

int handle_request_userlist(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  // Judged by the flags the session was created with, not by the settings of today.
  const int flags = phone_msg_session_get_auth_flags(request->session_id);
  if (flags < 0) {
    reply->status = PHONE_STATUS_NO_CREDENTIALS;
    cvn_log(LOG_WARNING, "%s", PHONE_LOG_USERLIST_BAD_SESSION);
    return -1;
  }
  bool globalpin_matches;
  {
    phone_scoped_lock guard(&module_cfg_lock);
    globalpin_matches = strcmp(request->config_password, module_cfg.globalpin) == 0;
  }
  if ((static_cast<unsigned>(flags) & AUTH_FLAG_USERLIST_GLOBALPIN) && !globalpin_matches) {
    reply->status = PHONE_STATUS_INVALID_CONFIG_PASSWORD;
    cvn_log(LOG_WARNING, "%s", PHONE_LOG_USERLIST_BAD_CONFIG_PASSWORD);
    return -1;
  }
  phone_str_ptr list(cvn_str_create(DOCUMENT_INITIAL_SIZE));
  if (!list) return -1;  // the host logged the allocation failure
  cvn_str *raw = list.release();
  phone_user_list_build_json(&raw);
  list.reset(raw);
  // A list that could not be appended whole is not sent in part.
  if (phone_msg_body_append(reply, cvn_str_buffer(list.get()), static_cast<int>(cvn_str_strlen(list.get()))) != 0) {
    phone_msg_body_clear(reply);
    reply->status = PHONE_STATUS_UNKNOWN_ERROR;
    return -1;
  }
  return 0;
}
