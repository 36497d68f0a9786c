// kestrelux.users.voicemail.play: asks the host, by a manager Originate action, to place a call
// to the phone's primary line that runs MoraviVoicemailPlayback on the message. The method
// answers once the host has accepted the action; the playback happens later on the call. A
// message of the INBOX is first moved to Old, so that playing it marks it read; that move stays
// when the action fails afterwards.
#include "phone_vm_play.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "corvane/voicemail.h"
#include "corvane/xml.h"
#include "phone_api.h"
#include "phone_host_ptr.h"
#include "phone_manager_hook.h"
#include "phone_methods.h"
#include "phone_user.h"
#include "phone_utils.h"
#include "phone_vm_methods.h"

namespace {

constexpr size_t ID_SIZE = 128;
constexpr size_t LINE_NAME_SIZE = 128;
constexpr size_t RESPONSE_SIZE = 128;
constexpr size_t ACTION_SIZE = 1024;

constexpr const char INBOX_FOLDER[] = "INBOX";
constexpr const char READ_FOLDER[] = "Old";

// The action, line by line; only the variable line has a blank after its colon.
constexpr const char ACTION_LINE[] = "Action:Originate\r\n";
constexpr const char VARIABLE_LINE[] = "Variable: __SIPADDHEADER1=X-Event-Name:moravi.incomingCall.voicemail\r\n";
constexpr const char APPLICATION_LINE[] = "Application:MoraviVoicemailPlayback\r\n";
constexpr const char DATA_LINE[] = "Data:%s,%s,%d\r\n";
constexpr const char CHANNEL_LINE[] = "Channel:SIP/%s\r\n";
constexpr const char ASYNC_LINE[] = "Async:true\r\n";

constexpr const char RESPONSE_KEY[] = "Response:";
constexpr const char RESPONSE_SUCCESS[] = "success";
constexpr const char LOG_PLAY_FAILED[] = "Failed to play back voicemail msg. %s\n";

struct play_format {
  bool json;
  void (*error)(cvn_str **out, const char *method, int code);
};
constexpr play_format XML_FORMAT = {false, phone_api_error_xml};
constexpr play_format JSON_FORMAT = {true, phone_api_error_json};

int fail(const play_format &f, cvn_str **out, const char *method, int code) {
  f.error(out, method, code);
  return -1;
}

void write_success(const play_format &f, cvn_str **out, const char *method) {
  if (!f.json) {
    xml_response_success(out, method);
    return;
  }
  cvn_str_set(out, 0, PHONE_API_JSON_HEAD, method);
  cvn_str_append(out, 0, "%s%s", PHONE_API_JSON_SUCCESS, PHONE_API_JSON_TAIL);
}

// Frees what cmihook_action handed back, on every path.
struct action_result {
  cmihook_result r{};
  ~action_result() {
    free(r.blocks);
    free(r.output);
  }
};

// Everything after the account check, the same in both formats.
int play(const play_format &f, phone_user *user, const vm_account &account, const std::string &message_id,
         cvn_str **out, const char *method) {
  const std::string id =
      message_id.substr(0, phone_utf8_whole(message_id.c_str(), std::min(message_id.size(), ID_SIZE - 1)));
  std::string folder;
  int number = 0;
  // Only a folder the host has can reach the action text: nothing the phone sends adds a line.
  if (!vm_message_id_read(id.c_str(), &folder, &number) || !vm_folder_is_known(folder.c_str()))
    return fail(f, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  if (!strcasecmp(folder.c_str(), INBOX_FOLDER)) {
    int moved = 0;
    if (cvn_vm_msg_move(account.mailbox, account.context, 1, INBOX_FOLDER, &number, READ_FOLDER, &moved) != 0)
      return fail(f, out, method, PHONE_API_ERROR_NO_PARAMETERS);
    folder = READ_FOLDER;
    number = moved;
  }
  char line[LINE_NAME_SIZE] = "";
  phone_user_get_primary_line_name(user, line, sizeof line);

  // The text grows as it needs: an action is never sent cut.
  phone_str_ptr action(cvn_str_create(ACTION_SIZE));
  if (!action) return -1;
  cvn_str *text = action.get();
  const std::string mailbox_text =
      std::string(account.mailbox) + (account.context ? std::string("@") + account.context : std::string());
  bool composed = cvn_str_set(&text, 0, "%s%s%s", ACTION_LINE, VARIABLE_LINE, APPLICATION_LINE) >= 0 &&
                  cvn_str_append(&text, 0, DATA_LINE, mailbox_text.c_str(), folder.c_str(), number) >= 0 &&
                  cvn_str_append(&text, 0, CHANNEL_LINE, line) >= 0 && cvn_str_append(&text, 0, "%s", ASYNC_LINE) >= 0;
  action.release();
  action.reset(text);
  if (!composed) return fail(f, out, method, PHONE_API_ERROR_NO_PARAMETERS);

  action_result result;
  if (cmihook_action(cvn_str_buffer(action.get()), &result.r) != 0 || result.r.block_count == 0) return -1;
  char response_buf[RESPONSE_SIZE];
  const std::string response = manager_block_value(result.r.blocks[0], RESPONSE_KEY, response_buf, sizeof response_buf);
  if (response.empty() || strcasecmp(response.c_str(), RESPONSE_SUCCESS) != 0) {
    cvn_log(LOG_WARNING, LOG_PLAY_FAILED, response.c_str());
    return -1;
  }
  write_success(f, out, method);
  return 0;
}

}  // namespace

int handle_request_xml_vm_play(phone_user *user, void *params, cvn_str **out, const char *method) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  if (!cvn_xml_node_get_children(element)) return -1;
  std::optional<std::string> account_id = vm_xml_param(element, "account_id");
  if (!account_id) return fail(XML_FORMAT, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  vm_account account;
  if (!vm_account_check(user, account_id->c_str(), &account))
    return fail(XML_FORMAT, out, method, PHONE_API_ERROR_NOT_PERMITTED);
  std::optional<std::string> message_id = vm_xml_param(element, "message_id");
  if (!message_id) return fail(XML_FORMAT, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  return play(XML_FORMAT, user, account, *message_id, out, method);
}

int handle_request_json_vm_play(phone_user *user, void *params, cvn_str **out, const char *method) {
  const char *account_id = nullptr;
  const char *message_id = nullptr;
  json_error_t error;
  if (json_unpack_ex(static_cast<json_t *>(params), &error, 0, "{ss,ss}", "account_id", &account_id, "message_id",
                     &message_id) != 0)
    return fail(JSON_FORMAT, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  vm_account account;
  if (!vm_account_check(user, account_id, &account))
    return fail(JSON_FORMAT, out, method, PHONE_API_ERROR_NOT_PERMITTED);
  return play(JSON_FORMAT, user, account, message_id, out, method);
}
