// The voicemail methods that change a mailbox: move, remove and forward (messages by batch), and
// markRead and markUnread (messages one by one between INBOX and Old), each in XML and JSON. One
// engine reads the request, sorts the ids and calls the host; each method's differences stand in
// its row of a table. Every id is read and checked against the folders the request names before
// the first host call; the folders themselves are the host's to judge: a folder it does not have
// fails the host call, which is logged and answered like any other failed call.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "corvane/voicemail.h"
#include "corvane/xml.h"
#include "phone_api.h"
#include "phone_methods.h"
#include "phone_user.h"
#include "phone_utils.h"
#include "phone_vm_methods.h"

namespace {

constexpr const char *OLD_FOLDER = "OLD";
constexpr const char *INBOX_FOLDER = "INBOX";
constexpr const char *READ_FOLDER = "Old";  // the folder of read messages as the phone names it
constexpr size_t ID_SIZE = 128;
constexpr size_t MAX_IDS = 1000;  // a request naming more is refused before any work
constexpr int MAILBOX_SIZE = 1024;

// The XML remove answers success without the blank the other methods write.
constexpr const char *REMOVE_XML_SUCCESS = "<success/>\r\n";

constexpr const char *LOG_NO_ID_TEXT = "Failed to retrieve message id from vm move request\n";
constexpr const char *LOG_BAD_ID = "ERROR decoding message id %s\n";
constexpr const char *LOG_MARK_OTHER_FOLDER = "Attempted to mark read/unread on %s folder\n";

// The texts of one format's answers.
struct op_texts {
  bool json;
  const char *list_head;  // after the frame's head
  const char *entry;      // (separator,) id, old id: a message of the request batch
  const char *old_entry;  // the same for a message of the OLD batch
  const char *list_tail;  // before the frame's tail
  const char *separator;  // before every entry of the list but its first
  void (*error)(cvn_str **out, const char *method, int code);
};

const op_texts xml_texts = {
    false,
    "<messages>\r\n",
    "%s<message id=\"%s\" old_id=\"%s\" />\r\n",
    "%s<message id=\"%s\" old_id=\"%s\" />\r\n",
    "</messages>\r\n",
    "",
    phone_api_error_xml,
};

const op_texts json_texts = {
    true,
    "\"messages\" : { \"message\" : [ ",
    "%s { \"id\" : \"%s\", \"old_id\" : \"%s\" }",
    "%s{ \"id\" : \"%s\", \"old_id\" : \"%s\"}",
    "]}",
    ",",
    phone_api_error_json,
};

// The success document of either format, replacing `out`.
void write_success(const op_texts &t, cvn_str **out, const char *method) {
  if (!t.json) {
    xml_response_success(out, method);
    return;
  }
  cvn_str_set(out, 0, PHONE_API_JSON_HEAD, method);
  cvn_str_append(out, 0, "%s%s", PHONE_API_JSON_SUCCESS, PHONE_API_JSON_TAIL);
}

int fail(const op_texts &t, cvn_str **out, const char *method, int code) {
  t.error(out, method, code);
  return -1;
}

// One request as read from either format. An id is none for an XML child without text.
struct op_request {
  std::optional<std::string> account, folder, second;  // second: folder_to or account_to
  bool ids_given = false;                              // the list exists and holds an entry
  size_t ids_listed = 0;
  std::vector<std::optional<std::string>> ids;
};

// What the checks of a request leave for the host calls.
struct op_work {
  vm_account account;
  vm_account target;  // forward only
  std::vector<int> batch, old_batch;
};

enum op_answer {
  ANSWER_MESSAGE_LIST,  // move: one entry per message moved
  ANSWER_SUCCESS_BODY,  // remove: XML "<success/>" in the frame, JSON the success document
  ANSWER_SUCCESS,       // forward: the success document
};

struct op_method;
// A host call on one batch taken from `folder`; 0, or -1 when the host reports a failure.
using op_call = int (*)(const op_request &r, op_work &w, const char *folder, std::vector<int> &numbers,
                        std::vector<int> &fresh);
// Logs a failed host call with the method's text for the request batch or the OLD batch.
using op_log = void (*)(const op_method &m, const op_request &r, const op_work &w, bool old_batch);

// One batch method: what differs between move, remove and forward.
struct op_method {
  const char *account_param;  // checked against the user's lines
  const char *folder_param;   // the folder of the request batch
  const char *second_param;   // move: the target folder; forward: the target account; remove: none
  bool second_is_account;
  const char *json_format;  // one unpack of every parameter
  op_call call;
  const char *log_batch;  // a failed host call on the request batch
  const char *log_old;    // the same on the OLD batch
  op_log log;
  bool logs_bad_ids;  // move logs an id without text and an id without "-"
  op_answer answer;
};

int call_move(const op_request &r, op_work &w, const char *folder, std::vector<int> &numbers, std::vector<int> &fresh) {
  return cvn_vm_msg_move(w.account.mailbox, w.account.context, numbers.size(), folder, numbers.data(),
                         r.second->c_str(), fresh.data()) < 0
             ? -1
             : 0;
}

int call_remove(const op_request &, op_work &w, const char *folder, std::vector<int> &numbers, std::vector<int> &) {
  return cvn_vm_msg_remove(w.account.mailbox, w.account.context, numbers.size(), folder, numbers.data()) != 0 ? -1 : 0;
}

int call_forward(const op_request &, op_work &w, const char *folder, std::vector<int> &numbers, std::vector<int> &) {
  return cvn_vm_msg_forward(w.account.mailbox, w.account.context, folder, w.target.mailbox, w.target.context,
                            INBOX_FOLDER, numbers.size(), numbers.data(), 0) < 0
             ? -1
             : 0;
}

void log_move(const op_method &m, const op_request &r, const op_work &, bool old_batch) {
  if (old_batch)
    cvn_log(LOG_WARNING, m.log_old, r.second->c_str());
  else
    cvn_log(LOG_WARNING, m.log_batch, r.folder->c_str(), r.second->c_str());
}

void log_remove(const op_method &m, const op_request &r, const op_work &, bool old_batch) {
  if (old_batch)
    cvn_log(LOG_WARNING, "%s", m.log_old);
  else
    cvn_log(LOG_WARNING, m.log_batch, r.folder->c_str());
}

void log_forward(const op_method &m, const op_request &, const op_work &w, bool old_batch) {
  cvn_log(LOG_WARNING, old_batch ? m.log_old : m.log_batch, w.account.mailbox,
          w.account.context ? w.account.context : "", w.target.mailbox, w.target.context ? w.target.context : "");
}

enum op_kind { OP_MOVE, OP_REMOVE, OP_FORWARD };

// clang-format off
const op_method op_methods[] = {
    // OP_MOVE
    {"account_id", "folder_from", "folder_to", false, "{ss,ss,ss,so}", call_move,
     "Could not move msgs from %s to %s\n", "Could not move msgs from OLD to %s\n", log_move, true,
     ANSWER_MESSAGE_LIST},
    // OP_REMOVE
    {"account_id", "folder", nullptr, false, "{ss,ss,so}", call_remove,
     "Could not remove msgs from %s\n", "Could not remove msgs from OLD\n", log_remove, false,
     ANSWER_SUCCESS_BODY},
    // OP_FORWARD
    {"account_from", "folder", "account_to", true, "{ss,ss,ss,so}", call_forward,
     "Could not forward msgs from %s@%s to %s@%s\n", "Could not forward msgs from %s@%s to %s@%s\n", log_forward,
     false, ANSWER_SUCCESS},
};
// clang-format on

bool same_folder(const std::string &a, const char *b) { return !strcasecmp(a.c_str(), b); }

// ---- reading the request ----

// The ids of an XML list: every child of the element is one id, its text the id.
void read_xml_ids(cvn_xml_node *first, op_request *r) {
  cvn_xml_node *list = cvn_xml_find_element(first, "message_ids");
  for (cvn_xml_node *c = list ? cvn_xml_node_get_children(list) : nullptr; c; c = cvn_xml_node_get_next(c)) {
    r->ids_given = true;
    if (++r->ids_listed > MAX_IDS) return;
    char *text = cvn_xml_get_text(c);
    r->ids.push_back(text ? std::optional<std::string>(text) : std::nullopt);
    cvn_xml_free_text(text);
  }
}

// The ids of a JSON array: strings only, each cut to its first 127 characters.
void read_json_ids(json_t *list, op_request *r) {
  if (!json_is_array(list) || json_array_size(list) == 0) return;
  r->ids_given = true;
  r->ids_listed = json_array_size(list);
  if (r->ids_listed > MAX_IDS) return;
  for (size_t i = 0; i < r->ids_listed; ++i) {
    const char *s = json_string_value(json_array_get(list, i));
    if (s) r->ids.emplace_back(std::string(s, phone_utf8_whole(s, strnlen(s, ID_SIZE - 1))));
  }
}

// One unpack of every parameter of a method: false when one is missing or not of its type, or
// when the parameters are not an object.
bool read_json_params(const char *format, json_t *params, const char *const *keys, size_t count, op_request *r) {
  const char *v[3] = {};
  json_t *ids = nullptr;
  json_error_t error;
  int rc = -1;
  if (count == 2)
    rc = json_unpack_ex(params, &error, 0, format, keys[0], &v[0], keys[1], &ids);
  else if (count == 3)
    rc = json_unpack_ex(params, &error, 0, format, keys[0], &v[0], keys[1], &v[1], keys[2], &ids);
  else if (count == 4)
    rc = json_unpack_ex(params, &error, 0, format, keys[0], &v[0], keys[1], &v[1], keys[2], &v[2], keys[3], &ids);
  if (rc != 0) return false;
  r->account = v[0];
  if (count > 2) r->folder = v[1];
  if (count > 3) r->second = v[2];
  read_json_ids(ids, r);
  return true;
}

// ---- the batch engine ----

// The checks every batch method runs on a request read in full, in order; 0, or the error code.
int check_request(const op_method &m, phone_user *user, const op_request &r, op_work *w) {
  if (!r.account) return PHONE_API_ERROR_NO_PARAMETERS;
  if (!vm_account_check(user, r.account->c_str(), &w->account)) return PHONE_API_ERROR_NOT_PERMITTED;
  if (!r.folder || (m.second_param && !r.second)) return PHONE_API_ERROR_NO_PARAMETERS;
  if (m.second_is_account) {
    char mailbox[MAILBOX_SIZE] = {};
    phone_mailbox_by_line(r.second->c_str(), mailbox, sizeof mailbox);
    if (!*mailbox) return PHONE_API_ERROR_NOT_PERMITTED;
    cvn_copy_string(w->target.text, mailbox, sizeof w->target.text);
    char *at = strchr(w->target.text, '@');
    if (at) *at = '\0';
    w->target.mailbox = w->target.text;
    w->target.context = at ? at + 1 : nullptr;
  }
  if (!r.ids_given || r.ids_listed > MAX_IDS) return PHONE_API_ERROR_NO_PARAMETERS;
  return 0;
}

// Sorts the ids into the OLD batch and the request batch; 0, or the error code of the first id
// that cannot be taken.
int sort_ids(const op_method &m, const op_request &r, op_work *w) {
  for (const std::optional<std::string> &id : r.ids) {
    if (!id) {
      if (m.logs_bad_ids) cvn_log(LOG_WARNING, "%s", LOG_NO_ID_TEXT);
      return PHONE_API_ERROR_NO_PARAMETERS;
    }
    std::string folder;
    int number = 0;
    if (!vm_message_id_read(id->c_str(), &folder, &number)) {
      if (m.logs_bad_ids) cvn_log(LOG_WARNING, LOG_BAD_ID, id->c_str());
      return PHONE_API_ERROR_NO_PARAMETERS;
    }
    // An id of a third folder would name another message under the same number.
    if (same_folder(folder, OLD_FOLDER))
      w->old_batch.push_back(number);
    else if (same_folder(folder, r.folder->c_str()))
      w->batch.push_back(number);
    else
      return PHONE_API_ERROR_NO_PARAMETERS;
  }
  return 0;
}

void write_entries(const op_texts &t, cvn_str **out, const char *to, const char *from, const std::vector<int> &old,
                   const std::vector<int> &fresh, bool old_batch, const char **sep) {
  for (size_t i = 0; i < old.size(); ++i) {
    char id[ID_SIZE], old_id[ID_SIZE];
    snprintf(id, sizeof id, "%s-%d", to, fresh[i]);
    snprintf(old_id, sizeof old_id, "%s-%d", from, old[i]);
    cvn_str_append(out, 0, old_batch ? t.old_entry : t.entry, *sep, id, old_id);
    *sep = t.separator;
  }
}

int run_batches(const op_method &m, const op_texts &t, phone_user *user, const op_request &r, cvn_str **out,
                const char *method) {
  op_work w;
  int code = check_request(m, user, r, &w);
  if (!code) code = sort_ids(m, r, &w);
  if (code) return fail(t, out, method, code);
  if (m.answer == ANSWER_MESSAGE_LIST) {
    cvn_str_set(out, 0, t.json ? PHONE_API_JSON_HEAD : PHONE_API_XML_HEAD, method);
    cvn_str_append(out, 0, "%s", t.list_head);
  }
  const char *sep = "";
  struct {
    std::vector<int> &numbers;
    const char *folder;
    bool old;
  } batches[] = {{w.batch, r.folder->c_str(), false}, {w.old_batch, OLD_FOLDER, true}};
  for (auto &b : batches) {
    if (b.numbers.empty()) continue;
    std::vector<int> fresh(b.numbers.size());
    const std::vector<int> old = b.numbers;  // forward hands the copies' numbers back in place
    if (m.call(r, w, b.folder, b.numbers, fresh)) {
      m.log(m, r, w, b.old);
      return fail(t, out, method, PHONE_API_ERROR_NO_PARAMETERS);
    }
    if (m.answer == ANSWER_MESSAGE_LIST) write_entries(t, out, r.second->c_str(), b.folder, old, fresh, b.old, &sep);
  }
  switch (m.answer) {
    case ANSWER_MESSAGE_LIST:
      cvn_str_append(out, 0, "%s", t.list_tail);
      if (t.json)
        cvn_str_append(out, 0, "%s", PHONE_API_JSON_TAIL);
      else
        xml_response_close(out);
      break;
    case ANSWER_SUCCESS_BODY:
      if (t.json) {
        write_success(t, out, method);
      } else {
        cvn_str_set(out, 0, PHONE_API_XML_HEAD, method);
        cvn_str_append(out, 0, "%s", REMOVE_XML_SUCCESS);
        xml_response_close(out);
      }
      break;
    case ANSWER_SUCCESS:
      write_success(t, out, method);
      break;
  }
  return 0;
}

int batch_xml(const op_method &m, phone_user *user, void *params, cvn_str **out, const char *method) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  cvn_xml_node *first = cvn_xml_node_get_children(element);
  if (!first) return -1;
  op_request r;
  r.account = vm_xml_param(element, m.account_param);
  r.folder = vm_xml_param(element, m.folder_param);
  if (m.second_param) r.second = vm_xml_param(element, m.second_param);
  read_xml_ids(first, &r);
  return run_batches(m, xml_texts, user, r, out, method);
}

int batch_json(const op_method &m, phone_user *user, void *params, cvn_str **out, const char *method) {
  op_request r;
  const char *keys[4] = {m.account_param, m.folder_param};
  size_t count = 2;
  if (m.second_param) keys[count++] = m.second_param;
  keys[count++] = "message_ids";
  if (!read_json_params(m.json_format, static_cast<json_t *>(params), keys, count, &r))
    return fail(json_texts, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  return run_batches(m, json_texts, user, r, out, method);
}

// ---- markRead and markUnread ----

int run_marks(const op_texts &t, phone_user *user, const op_request &r, cvn_str **out, const char *method, bool read) {
  const char *target = read ? OLD_FOLDER : INBOX_FOLDER;
  vm_account account;
  if (!r.account) return fail(t, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  if (!vm_account_check(user, r.account->c_str(), &account)) return fail(t, out, method, PHONE_API_ERROR_NOT_PERMITTED);
  if (!r.ids_given || r.ids_listed > MAX_IDS) return fail(t, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  struct mark {
    std::string folder;
    int number;
  };
  std::vector<mark> marks;
  for (const std::optional<std::string> &id : r.ids) {
    mark k{};
    if (!id || !vm_message_id_read(id->c_str(), &k.folder, &k.number))
      return fail(t, out, method, PHONE_API_ERROR_NO_PARAMETERS);
    marks.push_back(k);
  }
  for (const mark &k : marks) {
    if (same_folder(k.folder, target)) continue;
    if (!same_folder(k.folder, INBOX_FOLDER) && !same_folder(k.folder, READ_FOLDER)) {
      cvn_log(LOG_WARNING, LOG_MARK_OTHER_FOLDER, k.folder.c_str());
      continue;
    }
    int fresh = 0;
    if (cvn_vm_msg_move(account.mailbox, account.context, 1, k.folder.c_str(), &k.number, target, &fresh) < 0) {
      // A mark is a move of one message, and fails with the move's text.
      cvn_log(LOG_WARNING, op_methods[OP_MOVE].log_batch, k.folder.c_str(), target);
      return fail(t, out, method, PHONE_API_ERROR_NO_PARAMETERS);
    }
  }
  write_success(t, out, method);
  return 0;
}

}  // namespace

int mark_read_unread_helper_xml(phone_user *user, void *params, cvn_str **out, const char *method, int read) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  cvn_xml_node *first = cvn_xml_node_get_children(element);
  if (!first) return -1;
  op_request r;
  r.account = vm_xml_param(element, "account_id");
  read_xml_ids(first, &r);
  return run_marks(xml_texts, user, r, out, method, read != 0);
}

int mark_read_unread_helper_json(phone_user *user, void *params, cvn_str **out, const char *method, int read) {
  op_request r;
  const char *keys[] = {"account_id", "message_ids"};
  if (!read_json_params("{ss,so}", static_cast<json_t *>(params), keys, 2, &r))
    return fail(json_texts, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  return run_marks(json_texts, user, r, out, method, read != 0);
}

int handle_request_xml_vm_move(phone_user *user, void *params, cvn_str **out, const char *method) {
  return batch_xml(op_methods[OP_MOVE], user, params, out, method);
}
int handle_request_json_vm_move(phone_user *user, void *params, cvn_str **out, const char *method) {
  return batch_json(op_methods[OP_MOVE], user, params, out, method);
}
int handle_request_xml_vm_remove(phone_user *user, void *params, cvn_str **out, const char *method) {
  return batch_xml(op_methods[OP_REMOVE], user, params, out, method);
}
int handle_request_json_vm_remove(phone_user *user, void *params, cvn_str **out, const char *method) {
  return batch_json(op_methods[OP_REMOVE], user, params, out, method);
}
int handle_request_xml_vm_forward(phone_user *user, void *params, cvn_str **out, const char *method) {
  return batch_xml(op_methods[OP_FORWARD], user, params, out, method);
}
int handle_request_json_vm_forward(phone_user *user, void *params, cvn_str **out, const char *method) {
  return batch_json(op_methods[OP_FORWARD], user, params, out, method);
}
int handle_request_xml_vm_mark_read(phone_user *user, void *params, cvn_str **out, const char *method) {
  return mark_read_unread_helper_xml(user, params, out, method, 1);
}
int handle_request_json_vm_mark_read(phone_user *user, void *params, cvn_str **out, const char *method) {
  return mark_read_unread_helper_json(user, params, out, method, 1);
}
int handle_request_xml_vm_mark_unread(phone_user *user, void *params, cvn_str **out, const char *method) {
  return mark_read_unread_helper_xml(user, params, out, method, 0);
}
int handle_request_json_vm_mark_unread(phone_user *user, void *params, cvn_str **out, const char *method) {
  return mark_read_unread_helper_json(user, params, out, method, 0);
}
