// The voicemail play method of the phone API (phone_method_handler form): a call to the phone's
// primary line plays one message of its user.
#pragma once

struct cvn_str;
struct phone_user;

int handle_request_xml_vm_play(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_play(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
