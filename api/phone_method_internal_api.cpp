// The phone API's method table, registered into the method registries at load and removed at
// unload, and the answer frames the methods share.
#include <cstddef>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_api.h"
#include "phone_file_version.h"
#include "phone_manager_hook.h"
#include "phone_methods.h"
#include "phone_parking_methods.h"
#include "phone_presence_methods.h"
#include "phone_vm_methods.h"
#include "phone_vm_operations.h"
#include "phone_vm_play.h"

PHONE_FILE_VERSION("phone_method_internal_api.cpp", "$Revision: 248 $")

namespace {

// One row per method name; a handler left out is not registered in that format. A row whose
// methods send manager actions needs api_action_output and is left out when it could not be made.
struct phone_method_row {
  const char *name;
  phone_method_handler xml;
  phone_method_handler json;
  bool needs_action_output;
};

const phone_method_row phone_method_table[] = {
    {"kestrelux.users.presence.getInfo", handle_request_xml_presence_get_info, handle_request_json_presence_get_info,
     false},
    {"kestrelux.users.presence.update", handle_request_xml_presence_update, handle_request_json_presence_update, false},
    {"kestrelux.users.presence.options.add", handle_request_xml_presence_options_add, nullptr, false},
    {"kestrelux.users.presence.options.update", handle_request_xml_presence_options_update, nullptr, false},
    {"kestrelux.users.presence.options.remove", handle_request_xml_presence_options_remove, nullptr, false},
    {"kestrelux.users.presence.options.getList", handle_request_xml_presence_options_get_list,
     handle_request_json_presence_options_get_list, false},
    {"kestrelux.users.voicemail.getList", handle_request_xml_vm_get_list, handle_request_json_vm_get_list, false},
    {"kestrelux.users.voicemail.getFolderList", handle_request_xml_vm_get_folder_list,
     handle_request_json_vm_get_folder_list, false},
    {"kestrelux.users.voicemail.move", handle_request_xml_vm_move, handle_request_json_vm_move, false},
    {"kestrelux.users.voicemail.remove", handle_request_xml_vm_remove, handle_request_json_vm_remove, false},
    {"kestrelux.users.voicemail.forward", handle_request_xml_vm_forward, handle_request_json_vm_forward, false},
    {"kestrelux.users.voicemail.markRead", handle_request_xml_vm_mark_read, handle_request_json_vm_mark_read, false},
    {"kestrelux.users.voicemail.markUnread", handle_request_xml_vm_mark_unread, handle_request_json_vm_mark_unread,
     false},
    {"kestrelux.users.voicemail.play", handle_request_xml_vm_play, handle_request_json_vm_play, true},
    {"kestrelux.users.parkingLots.getList", handle_request_xml_parking_lots_get_list,
     handle_request_json_parking_lots_get_list, true},
};

}  // namespace

int phone_method_internal_api_register(void) {
  const int hook = phone_manager_hook_load();  // makes api_action_output; a failure is logged by the host
  for (const phone_method_row &row : phone_method_table) {
    if (row.needs_action_output && !api_action_output) continue;
    if (row.xml) phone_method_register_xml(row.xml, row.name);
    if (row.json) phone_method_register_json(row.json, row.name);
  }
  return hook;
}

int phone_method_internal_api_unregister(void) {
  for (const phone_method_row &row : phone_method_table) {
    if (row.xml) phone_method_unregister_xml(row.name);
    if (row.json) phone_method_unregister_json(row.name);
  }
  phone_manager_hook_unload();
  return 0;
}

void xml_response_close(struct cvn_str **out) { cvn_str_append(out, 0, "%s", PHONE_API_XML_TAIL); }

void xml_response_success(struct cvn_str **out, const char *method) {
  cvn_str_set(out, 0, PHONE_API_XML_HEAD, method);
  cvn_str_append(out, 0, "%s", PHONE_API_XML_SUCCESS);
  xml_response_close(out);
}
