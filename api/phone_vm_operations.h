// The voicemail methods that change a mailbox (phone_method_handler form): move, remove and
// forward, and markRead and markUnread through their shared helpers.
#pragma once

struct cvn_str;
struct phone_user;

int handle_request_xml_vm_move(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_move(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_xml_vm_remove(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_remove(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_xml_vm_forward(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_forward(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_xml_vm_mark_read(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_mark_read(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_xml_vm_mark_unread(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_mark_unread(struct phone_user *user, void *params, struct cvn_str **out, const char *method);

// markRead (read 1: to "OLD") and markUnread (read 0: to "INBOX") in either format.
int mark_read_unread_helper_xml(struct phone_user *user, void *params, struct cvn_str **out, const char *method,
                                int read);
int mark_read_unread_helper_json(struct phone_user *user, void *params, struct cvn_str **out, const char *method,
                                 int read);
