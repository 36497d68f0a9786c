// Configuration request: a phone presents its token and receives its configuration document.
#include <memory>
#include <string>

#include "corvane/strings.h"
#include "phone_documents.h"
#include "phone_handlers.h"
#include "phone_host_ptr.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_provisioning.h"
#include "phone_settings.h"
#include "phone_tokens.h"
#include "phone_user.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

constexpr size_t DOCUMENT_INITIAL_SIZE = 1024;

}  // namespace

phone_registration_target phone_registration_target_for(const phone_msg_incoming *request) {
  return {*module_cfg.registration_address ? module_cfg.registration_address : request->to_host,
          *module_cfg.registration_port ? module_cfg.registration_port : request->to_port};
}

int handle_request_config(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  phone_scoped_lock guard(&module_cfg_lock);
  phone_ref<phone_user> user(phone_user_find_by_token(request->config_token, request->mac, request->session_id,
                                                      request->response_uri, module_cfg.globalpin));
  if (!user) {
    reply->status = PHONE_STATUS_INVALID_TOKEN;
    return -1;
  }
  const std::string dir = module_cfg.file_directory;
  // The document carries the phone's line passwords: wiped before it is freed.
  phone_secret_str_ptr doc(cvn_str_create(DOCUMENT_INITIAL_SIZE));
  if (!doc) return -1;  // the host logged the allocation failure
  const phone_registration_target target = phone_registration_target_for(request);
  cvn_str *raw = doc.release();
  // A phone whose own file cannot be read is told that the file was not found rather than
  // handed an empty document.
  const bool written = phone_user_get_config(user.get(), &raw, target.host.c_str(), target.port.c_str(), dir.c_str(),
                                             request->phone_model) == 0;
  doc.reset(raw);
  if (!written) {
    reply->status = PHONE_STATUS_FILE_NOT_FOUND;
    return -1;
  }
  // A document that could not be appended whole is not sent in part.
  if (phone_msg_body_append(reply, cvn_str_buffer(doc.get()), static_cast<int>(cvn_str_strlen(doc.get()))) != 0) {
    phone_msg_body_clear(reply);
    reply->status = PHONE_STATUS_UNKNOWN_ERROR;
    return -1;
  }
  return 0;
}
