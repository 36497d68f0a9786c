// The rules every voicemail method shares: the account check, the mailbox text, message ids,
// numbers and parameters as the API reads them, and the caller-id split.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "corvane/strings.h"
#include "corvane/voicemail.h"
#include "corvane/xml.h"
#include "phone_user.h"
#include "phone_utils.h"
#include "phone_vm_methods.h"

namespace {
// One byte goes to the terminator, so longer caller ids are split on their first 255 characters.
constexpr size_t CALLERID_COPY = 256;
}  // namespace

// Works in a local struct, so a failed check leaves the caller's `out` untouched.
bool vm_account_check(struct phone_user *user, const char *account, vm_account *out) {
  vm_account found{};
  if (!account || phone_user_has_line(user, account) != 1 ||
      phone_mailbox_by_line(account, found.text, sizeof found.text) != 0)
    return false;
  char *at = strchr(found.text, '@');
  if (at) *at = '\0';
  *out = found;
  // The pointers are set after the copy because they must point into `out->text`, not into the
  // local about to vanish. For "100@default" the "@" is at offset 3, so the context starts at
  // offset 4.
  out->mailbox = out->text;
  out->context = at ? out->text + (at - found.text) + 1 : nullptr;
  return true;
}

int vm_read_number(const char *text) {
  const char *p = text ? text : "";
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Capping at each digit keeps a long digit string from overflowing. The cap is one above
    // INT_MAX so that "-2147483648" still comes out exactly; a positive value is lowered to
    // INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<int>(value);
}

bool vm_message_id_read(const char *id, std::string *folder, int *number) {
  // The first dash splits the id: "INBOX-3" gives "INBOX" and 3, while "INBOX-" gives number 0.
  const char *dash = id ? strchr(id, '-') : nullptr;
  if (!dash) return false;
  folder->assign(id, static_cast<size_t>(dash - id));
  *number = vm_read_number(dash + 1);
  return true;
}

void vm_callerid_split(const char *callerid, std::string *name, std::string *number) {
  char copy[CALLERID_COPY];
  phone_copy_text(copy, callerid ? callerid : "", sizeof copy);
  name->clear();
  number->clear();
  const char *rest = copy;
  if (char *open = strchr(copy, '"')) {
    char *close = strchr(open + 1, '"');
    if (!close) {
      name->assign(open + 1);
      return;
    }
    name->assign(open + 1, static_cast<size_t>(close - open - 1));
    rest = close + 1;
  }
  if (!*rest) return;
  const char *lt = strchr(rest, '<');
  const char *begin = lt ? lt + 1 : rest;
  const char *gt = strrchr(begin, '>');
  number->assign(begin, gt ? static_cast<size_t>(gt - begin) : strlen(begin));
}

bool vm_folder_is_known(const char *folder) {
  // A null folder skips the loop and counts as unknown.
  for (int i = 0; folder && i < CVN_VM_FOLDER_COUNT; ++i) {
    const char *name = cvn_vm_index_to_foldername(i);
    if (name && !strcasecmp(name, folder)) return true;
  }
  return false;
}

std::optional<std::string> vm_xml_param(struct cvn_xml_node *params, const char *name) {
  cvn_xml_node *element = cvn_xml_find_element(cvn_xml_node_get_children(params), name);
  char *text = element ? cvn_xml_get_text(element) : nullptr;
  if (!text) return std::nullopt;
  std::string value = text;
  // The element's text is released only after `value` holds its own copy.
  cvn_xml_free_text(text);
  return value;
}

std::optional<std::string> vm_json_param(json_t *params, const char *name) {
  const char *value = nullptr;
  json_error_t error;
  // The unpacked string still belongs to `params`, so the caller gets a copy.
  if (json_unpack_ex(params, &error, 0, "{ss}", name, &value) != 0 || !value) return std::nullopt;
  return std::string(value);
}
