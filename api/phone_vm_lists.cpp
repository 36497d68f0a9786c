// The read-only voicemail methods: getFolderList (how many messages four folders hold) and
// getList (one page of messages), each in XML and JSON, composed as text from one snapshot.
#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>

#include "corvane/strings.h"
#include "corvane/voicemail.h"
#include "corvane/xml.h"
#include "phone_api.h"
#include "phone_methods.h"
#include "phone_utils.h"
#include "phone_vm_methods.h"

namespace {

constexpr int DEFAULT_ITEMS_PER_PAGE = 50;
constexpr int DEFAULT_PAGE_NUMBER = 1;
constexpr int LISTED_FOLDERS[] = {0, 2, 3, 4};
constexpr int ESCAPED_SIZE = 256;
constexpr size_t ID_SIZE = 128;
constexpr const char *UNREAD_FOLDER = "INBOX";
constexpr const char *READ_YES = "Yes";
constexpr const char *READ_NO = "No";

// The texts of one format's documents.
struct vm_texts {
  const char *head;
  const char *folders_head;
  const char *folder_entry;  // (separator,) name, count
  const char *folders_tail;
  const char *messages_head;  // folder, page_number, total_pages, items_per_page, total_items
  const char *message_entry;  // (separator,) id, caller_id, number, name, date, duration, read
  const char *messages_tail;
  const char *separator;  // before every entry of a list but its first
  char *(*escape)(const char *text, char *out, int size);
  void (*error)(cvn_str **out, const char *method, int code);
};

const vm_texts xml_texts = {
    PHONE_API_XML_HEAD,
    "<folders>\r\n",
    "%s<folder name=\"%s\" count=\"%d\"/>\r\n",
    "</folders>\r\n</result>\r\n</response>\r\n",
    "<messages folder=\"%s\" page_number=\"%d\" total_pages=\"%d\" items_per_page=\"%d\" total_items=\"%d\">\r\n",
    "%s<message id=\"%s\" caller_id=\"%s\" caller_id_number=\"%s\" caller_id_name=\"%s\" date=\"%s\" "
    "duration=\"%s\" read=\"%s\" />\r\n",
    "</messages>\r\n</result>\r\n</response>\r\n",
    "",
    phone_xml_escape,
    phone_api_error_xml,
};

const vm_texts json_texts = {
    PHONE_API_JSON_HEAD,
    "\"folders\" : { \"folder\" : [",
    "%s{ \"name\" : \"%s\", \"count\" : \"%d\"}",
    "]}}}}",
    "\"messages\" : { \"folder\" : \"%s\", \"page_number\" : \"%d\", \"total_pages\" : \"%d\", "
    "\"items_per_page\" : \"%d\", \"total_items\" : \"%d\", \"message\" : [ ",
    "%s{ \"id\" : \"%s\", \"caller_id\" : \"%s\", \"caller_id_number\" : \"%s\", \"caller_id_name\" : \"%s\", "
    "\"date\" : \"%s\", \"duration\" : \"%s\", \"read\" : \"%s\"}",
    "]}}}}",
    ",",
    phone_json_escape,
    phone_api_error_json,
};

struct snapshot_free {
  void operator()(cvn_vm_mailbox_snapshot *s) const { cvn_vm_mailbox_snapshot_destroy(s); }
};
using snapshot_ptr = std::unique_ptr<cvn_vm_mailbox_snapshot, snapshot_free>;

// The parameters of one call, read by the format's reader.
struct vm_request {
  std::optional<std::string> account_id, folder, sort_order, sort_field, items_per_page, page_number;
};

template <typename Read>
vm_request read_request(Read read, bool list) {
  vm_request r;
  r.account_id = read("account_id");
  if (!list) return r;
  r.folder = read("folder");
  r.sort_order = read("sort_order");
  r.sort_field = read("sort_field");
  r.items_per_page = read("items_per_page");
  r.page_number = read("page_number");
  return r;
}

// The mailbox of the request's account, which must be one of the phone's lines with a mailbox:
// false, with the error document written, when the account is not given or not such a line.
bool checked_account(const vm_texts &t, phone_user *user, const vm_request &r, cvn_str **out, const char *method,
                     vm_account *account) {
  if (!r.account_id) {
    t.error(out, method, PHONE_API_ERROR_NO_PARAMETERS);
    return false;
  }
  if (!vm_account_check(user, r.account_id->c_str(), account)) {
    t.error(out, method, PHONE_API_ERROR_NOT_PERMITTED);
    return false;
  }
  return true;
}

int folder_list(const vm_texts &t, phone_user *user, const vm_request &r, cvn_str **out, const char *method) {
  vm_account account;
  if (!checked_account(t, user, r, out, method, &account)) return -1;
  snapshot_ptr snap(cvn_vm_mailbox_snapshot_create(account.mailbox, account.context, nullptr, 0, 1, 1));
  if (!snap) {
    t.error(out, method, PHONE_API_ERROR_INVALID_FOLDER);
    return -1;
  }
  cvn_str_set(out, 0, t.head, method);
  cvn_str_append(out, 0, "%s", t.folders_head);
  const char *sep = "";
  for (int index : LISTED_FOLDERS) {
    int count = 0;
    for (const cvn_vm_msg_snapshot *m = snap->folders[index]; m; m = m->next) ++count;
    cvn_str_append(out, 0, t.folder_entry, sep, cvn_vm_index_to_foldername(index), count);
    sep = t.separator;
  }
  cvn_str_append(out, 0, "%s", t.folders_tail);
  return 0;
}

void append_message(const vm_texts &t, const cvn_vm_msg_snapshot *m, const char *sep, cvn_str **out) {
  char id[ID_SIZE];
  phone_format_text(id, sizeof id, "%s-%d", m->folder_name, static_cast<int>(m->msg_number));
  std::string name, number;
  vm_callerid_split(m->callerid, &name, &number);
  char caller[ESCAPED_SIZE], caller_number[ESCAPED_SIZE], caller_name[ESCAPED_SIZE];
  cvn_str_append(out, 0, t.message_entry, sep, id, t.escape(m->callerid, caller, ESCAPED_SIZE),
                 t.escape(number.c_str(), caller_number, ESCAPED_SIZE),
                 t.escape(name.c_str(), caller_name, ESCAPED_SIZE), m->origdate, m->duration,
                 strcasecmp(m->folder_name, UNREAD_FOLDER) ? READ_YES : READ_NO);
}

int message_list(const vm_texts &t, phone_user *user, const vm_request &r, cvn_str **out, const char *method) {
  vm_account account;
  if (!checked_account(t, user, r, out, method, &account)) return -1;
  if (!r.folder) {  // only the XML reader leaves it missing; JSON reads it as empty
    t.error(out, method, PHONE_API_ERROR_NO_PARAMETERS);
    return -1;
  }
  const std::string &folder = *r.folder;
  // A folder the host does not have is refused before the store is asked; empty means every folder.
  if (!folder.empty() && !vm_folder_is_known(folder.c_str())) {
    t.error(out, method, PHONE_API_ERROR_INVALID_FOLDER);
    return -1;
  }
  const bool descending = r.sort_order && !strcasecmp(r.sort_order->c_str(), "DESC");
  const bool by_date = r.sort_field && !strcasecmp(r.sort_field->c_str(), "date");
  int per_page = r.items_per_page ? vm_read_number(r.items_per_page->c_str()) : DEFAULT_ITEMS_PER_PAGE;
  if (per_page <= 0) per_page = DEFAULT_ITEMS_PER_PAGE;
  const int page_number = r.page_number ? vm_read_number(r.page_number->c_str()) : DEFAULT_PAGE_NUMBER;
  snapshot_ptr snap(
      cvn_vm_mailbox_snapshot_create(account.mailbox, account.context, folder.c_str(), descending, by_date, 1));
  if (!snap) {
    t.error(out, method, PHONE_API_ERROR_INVALID_FOLDER);
    return -1;
  }
  const int total = snap->total_msg_num;
  cvn_str_set(out, 0, t.head, method);
  cvn_str_append(out, 0, t.messages_head, folder.c_str(), page_number, total / per_page + 1, per_page, total);
  // Walk every message in folder order and write only those that fall on the asked page.
  int page = 1, place = 0;
  const char *sep = "";
  for (int f = 0; f < CVN_VM_FOLDER_COUNT; ++f) {
    for (const cvn_vm_msg_snapshot *m = snap->folders[f]; m; m = m->next) {
      if (place < per_page) {
        ++place;
      } else {
        ++page;
        place = 1;
      }
      if (page != page_number) continue;
      append_message(t, m, sep, out);
      sep = t.separator;
    }
  }
  cvn_str_append(out, 0, "%s", t.messages_tail);
  return 0;
}

auto xml_reader(void *params) {
  return [node = static_cast<cvn_xml_node *>(params)](const char *name) { return vm_xml_param(node, name); };
}
auto json_reader(void *params) {
  return [value = static_cast<json_t *>(params)](const char *name) { return vm_json_param(value, name); };
}

bool xml_params_empty(void *params) { return !cvn_xml_node_get_children(static_cast<cvn_xml_node *>(params)); }

}  // namespace

int handle_request_xml_vm_get_folder_list(struct phone_user *user, void *params, struct cvn_str **out,
                                          const char *method) {
  if (xml_params_empty(params)) return -1;
  return folder_list(xml_texts, user, read_request(xml_reader(params), false), out, method);
}

int handle_request_json_vm_get_folder_list(struct phone_user *user, void *params, struct cvn_str **out,
                                           const char *method) {
  return folder_list(json_texts, user, read_request(json_reader(params), false), out, method);
}

int handle_request_xml_vm_get_list(struct phone_user *user, void *params, struct cvn_str **out, const char *method) {
  if (xml_params_empty(params)) return -1;
  return message_list(xml_texts, user, read_request(xml_reader(params), true), out, method);
}

int handle_request_json_vm_get_list(struct phone_user *user, void *params, struct cvn_str **out, const char *method) {
  vm_request r = read_request(json_reader(params), true);
  if (!r.folder) r.folder = std::string();  // a JSON request without a folder lists every folder
  return message_list(json_texts, user, r, out, method);
}
