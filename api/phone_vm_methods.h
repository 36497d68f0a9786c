// The voicemail methods of the phone API and the rules every voicemail method shares: the
// account check, the mailbox text, the message id, and reading parameters in either format.
#pragma once

#include <jansson.h>

#include <optional>
#include <string>

struct cvn_str;
struct cvn_xml_node;
struct phone_user;

// getFolderList and getList, in both formats (phone_method_handler form).
int handle_request_xml_vm_get_folder_list(struct phone_user *user, void *params, struct cvn_str **out,
                                          const char *method);
int handle_request_json_vm_get_folder_list(struct phone_user *user, void *params, struct cvn_str **out,
                                           const char *method);
int handle_request_xml_vm_get_list(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_vm_get_list(struct phone_user *user, void *params, struct cvn_str **out, const char *method);

// A line's mailbox text ("mailbox@context", at most 1023 characters) split at its first "@":
// `context` is null when the text has none.
struct vm_account {
  char text[1024];
  const char *mailbox = nullptr;
  const char *context = nullptr;
};

// True when `account` is one of the user's lines and has a mailbox, with `out` filled in;
// otherwise false, having changed nothing the caller reads.
bool vm_account_check(struct phone_user *user, const char *account, vm_account *out);

// A decimal number as the API reads one: leading white space and a sign allowed, reading stops at
// the first character that is not a digit, nothing readable gives 0; clamped to the int range.
int vm_read_number(const char *text);

// A message id "folder-number": false when it holds no "-".
bool vm_message_id_read(const char *id, std::string *folder, int *number);

// Splits a caller id (its first 255 characters) into the name within double quotes and the
// number within angle brackets.
void vm_callerid_split(const char *callerid, std::string *name, std::string *number);

// True when `folder` is one of the host's folder names, in any letter case.
bool vm_folder_is_known(const char *folder);

// A parameter: XML, the text of the child element of that name (none when it has no text);
// JSON, the member of that name when it is a string.
std::optional<std::string> vm_xml_param(struct cvn_xml_node *params, const char *name);
std::optional<std::string> vm_json_param(json_t *params, const char *name);
