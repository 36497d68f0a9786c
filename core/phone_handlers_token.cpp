// Token and verify requests: a phone proves who it is (by user name or MAC address and, as the
// settings demand, PIN, global PIN and MAC address) and obtains a configuration token, or has a
// token it holds checked.
#include <cstring>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_auth_guard.h"
#include "phone_handlers.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_provisioning_texts.h"
#include "phone_session.h"
#include "phone_settings.h"
#include "phone_tokens.h"
#include "phone_user.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

// The credential faults of a token request, reported in this order: global PIN, MAC, PIN.
int credential_fault_status(unsigned flags, const phone_msg_incoming *request, const char *name) {
  bool globalpin_fault = false;
  if (flags & AUTH_FLAG_GLOBALPIN) {
    phone_scoped_lock guard(&module_cfg_lock);
    globalpin_fault = strcmp(request->config_password, module_cfg.globalpin) != 0;
  }
  bool mac_fault = false;
  if (flags & AUTH_FLAG_MAC) mac_fault = !phone_ref<phone_user>(phone_user_find_w_mac(name, request->mac));
  bool pin_fault = false;
  if (flags & AUTH_FLAG_PIN) pin_fault = !phone_ref<phone_user>(phone_user_find_authenticated(name, request->password));

  if (globalpin_fault) return PHONE_STATUS_INVALID_CONFIG_PASSWORD;
  if (mac_fault) return PHONE_STATUS_NO_CREDENTIALS;
  if (pin_fault) return PHONE_STATUS_INVALID_PASSWORD;
  return 0;
}

}  // namespace

const char *phone_request_source(const phone_msg_incoming *request) {
  const char *addr = phone_msg_incoming_header(request, PHONE_VAR_SIP_RECVADDR);
  return addr && *addr ? addr : request->response_uri;
}

int handle_request_token(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  const int flags = phone_msg_session_get_auth_flags(request->session_id);
  if (flags < 0) {
    reply->status = PHONE_STATUS_NO_CREDENTIALS;
    cvn_log(LOG_WARNING, "%s", PHONE_LOG_TOKEN_BAD_SESSION);
    return -1;
  }
  if (!*request->mac && !*request->username) {
    reply->status = PHONE_STATUS_NO_CREDENTIALS;
    cvn_log(LOG_WARNING, "%s", PHONE_LOG_TOKEN_NO_CREDENTIALS);
    return -1;
  }
  char name[PHONE_NAME_SIZE] = {};
  if (phone_username_for_token(request->username, request->mac, name, sizeof name)) {
    reply->status = PHONE_STATUS_USER_NOT_FOUND;
    return -1;
  }
  // A guesser is answered as wrong without the credentials being checked at all.
  const char *source = phone_request_source(request);
  if (phone_auth_guard_refused(name, request->session_id, source)) {
    reply->status = PHONE_STATUS_INVALID_PASSWORD;
    return -1;
  }
  const int fault = credential_fault_status(static_cast<unsigned>(flags), request, name);
  phone_auth_guard_record(name, request->session_id, source, fault == 0);
  if (fault) {
    reply->status = fault;
    return -1;
  }
  phone_ref<phone_user> user(phone_user_find(name));
  if (!user) {
    reply->status = PHONE_STATUS_USER_NOT_FOUND;
    return -1;
  }
  char token[PHONE_TOKEN_SIZE] = {};
  {
    phone_scoped_lock guard(&module_cfg_lock);
    phone_user_config_token_build(user.get(), request->mac, request->session_id, request->response_uri,
                                  module_cfg.globalpin, token, sizeof token);
  }
  // The token goes in the reply's header (sent encrypted), never in its body.
  if (*token) cvn_string_field_set(reply, config_token, token);
  memset(token, 0, sizeof token);
  return 0;
}

int handle_request_verify(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  if (!*request->config_token) return 0;
  phone_scoped_lock guard(&module_cfg_lock);
  // The lookup itself records the phone's location and marks the session authenticated.
  phone_ref<phone_user> user(phone_user_find_by_token(request->config_token, request->mac, request->session_id,
                                                      request->response_uri, module_cfg.globalpin));
  if (!user) {
    reply->status = PHONE_STATUS_INVALID_TOKEN;
    return -1;
  }
  return 0;
}
