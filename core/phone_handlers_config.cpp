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

// Writes the phone's document into `*out`: its own file when it names one, else the built
// document. False when its own file cannot be read: the phone is then told that the file was
// not found rather than handed an empty document.
bool write_config_document(phone_user *user, cvn_str **out, const phone_registration_target &target, const char *dir,
                           const char *model) {
  std::string own_file;
  {
    phone_object_lock lock(user);
    own_file = user->config_file;
  }
  if (own_file.empty()) {
    phone_user_build_config(user, out, target.host.c_str(), target.port.c_str(), model);
    return true;
  }
  // Without a served directory no file is read, a phone's own included.
  return *dir && phone_user_read_config(out, dir, own_file.c_str()) == 0;
}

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
  phone_str_ptr doc(cvn_str_create(DOCUMENT_INITIAL_SIZE));
  if (!doc) return -1;  // the host logged the allocation failure
  const phone_registration_target target = phone_registration_target_for(request);
  cvn_str *raw = doc.release();
  const bool written = write_config_document(user.get(), &raw, target, dir.c_str(), request->phone_model);
  doc.reset(raw);
  if (!written) {
    reply->status = PHONE_STATUS_FILE_NOT_FOUND;
    return -1;
  }
  phone_msg_body_append(reply, cvn_str_buffer(doc.get()), static_cast<int>(cvn_str_strlen(doc.get())));
  return 0;
}
