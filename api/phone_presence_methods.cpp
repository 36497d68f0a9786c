// The presence methods of the phone API: the user's current presence and the upkeep of its
// presence options. Each handler reads its parameters, calls the phone's presence options and
// writes the answer; the options themselves belong to the phone (phone_presence_options).
#include <jansson.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "corvane/presence.h"
#include "corvane/strings.h"
#include "corvane/xml.h"
#include "phone_api.h"
#include "phone_methods.h"
#include "phone_presence_methods.h"
#include "phone_user.h"
#include "phone_utils.h"
#include "phone_vm_methods.h"

namespace {

// The owner of an option, by its built-in flag.
const char *const owner_name_table[] = {"user", "system"};

// get_info's buffer takes the free-form message as well as the subtype, get_list's only a subtype.
// Both lie on the stack, and their size is passed to escape as the limit.
constexpr int INFO_ESCAPE_SIZE = 1300;
constexpr int LIST_ESCAPE_SIZE = 512;

// The texts of one answer format.
struct presence_texts {
  // Only head, info and list_entry are used as formats; the other texts are appended through "%s"
  // or as they stand. The placeholders must keep the same order and types in both tables, because
  // get_info and get_list pass the same arguments for either format.
  const char *head;
  const char *tail;
  const char *success;
  const char *info;  // id, state, subtype, message
  const char *list_open;
  const char *list_entry;  // separator, id, state, subtype, owner
  const char *list_close;
  const char *separator;  // before every entry of the list but its first
  char *(*escape)(const char *text, char *out, int size);
  void (*error)(cvn_str **out, const char *method, int code);
};

// The values follow the field order of presence_texts. The separator is empty but still needed, as
// it fills the first %s of list_entry.
const presence_texts xml_texts = {
    PHONE_API_XML_HEAD,    PHONE_API_XML_TAIL,
    PHONE_API_XML_SUCCESS, "<presence id=\"%u\" presence=\"%s\" sub_presence=\"%s\" message=\"%s\" />",
    "<presence_options>",  "%s<presence_option id=\"%u\" presence=\"%s\" sub_presence=\"%s\" owner=\"%s\" />",
    "</presence_options>", "",
    phone_xml_escape,      phone_api_error_xml,
};

// Here the entries need a comma between them. With no options the list is opened and closed at
// once, which leaves an empty array.
const presence_texts json_texts = {
    PHONE_API_JSON_HEAD,
    PHONE_API_JSON_TAIL,
    PHONE_API_JSON_SUCCESS,
    "\"presence id\" : \"%u\", \"presence\" : \"%s\", \"sub_presence\" : \"%s\", \"message\" : \"%s\"",
    "\"presence_options\" : {\"presence_option\" : [",
    "%s{ \"id\" : \"%u\", \"presence\" : \"%s\",  \"sub_presence\" : \"%s\", \"owner\" : \"%s\" }",
    "]}",
    ",",
    phone_json_escape,
    phone_api_error_json,
};

// For the message text, which is released with free and not with delete.
struct free_deleter {
  void operator()(char *p) const { free(p); }
};
// Drops one reference; the option itself may live on in the phone's list.
struct option_deleter {
  void operator()(phone_presence_option *o) const { phone_presence_option_unref(o); }
};
using option_ref = std::unique_ptr<phone_presence_option, option_deleter>;
struct iterator_deleter {
  void operator()(phone_presence_option_iterator *it) const { phone_presence_option_iterator_destroy(it); }
};

// Writes the error answer and returns -1, so a caller can end with it in one statement.
int fail(const presence_texts &t, cvn_str **out, const char *method, int code) {
  t.error(out, method, code);
  return -1;
}

// The answer of a method that has no data to return. cvn_str_set starts the text anew, and the
// rest is appended.
int succeed(const presence_texts &t, cvn_str **out, const char *method) {
  cvn_str_set(out, 0, t.head, method);
  cvn_str_append(out, 0, "%s%s", t.success, t.tail);
  return 0;
}

const char *state_name(int32_t state) { return cvn_presence_state2str(static_cast<cvn_presence_state_code>(state)); }

// The pointer leads into the optional's own string, so that optional has to stay alive while the
// pointer is used. A missing value becomes null, which the phone functions can tell from an empty
// text.
const char *text_or_none(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

// Without a current option this returns -1 and leaves out unwritten, unlike get_list, which writes
// an error answer when it gets no iterator.
int get_info(const presence_texts &t, phone_user *user, cvn_str **out, const char *method) {
  char *message_raw = nullptr;
  option_ref option(phone_presence_get_current(user, &message_raw));
  // Taken over before the option is tested, so that the message is freed on the early return too.
  std::unique_ptr<char, free_deleter> message(message_raw);
  if (!option) return -1;
  // One buffer serves both texts, each written before the next is escaped.
  char escaped[INFO_ESCAPE_SIZE];
  // sub has to own its text: the message is escaped into the same array while the arguments of the
  // append below are being evaluated.
  const std::string sub = t.escape(option->subtype ? option->subtype : "", escaped, sizeof escaped);
  cvn_str_set(out, 0, t.head, method);
  // Ids are signed in the phone but written with %u. presence_option_id_read accepts the whole
  // unsigned range, so an id sent out here can be sent back by the client unchanged.
  cvn_str_append(out, 0, t.info, static_cast<unsigned>(option->id), state_name(option->state), sub.c_str(),
                 t.escape(message ? message.get() : "", escaped, sizeof escaped));
  cvn_str_append(out, 0, "%s", t.tail);
  return 0;
}

int get_list(const presence_texts &t, phone_user *user, cvn_str **out, const char *method) {
  std::unique_ptr<phone_presence_option_iterator, iterator_deleter> it(phone_presence_option_iterator_get(user));
  if (!it) return fail(t, out, method, PHONE_API_ERROR_PARSING);
  cvn_str_set(out, 0, t.head, method);
  cvn_str_append(out, 0, "%s", t.list_open);
  const char *sep = "";
  // Each pass holds a reference to one option and drops it at the end of the pass; the loop stops
  // at the first null. The iterator is destroyed on return.
  while (option_ref o{phone_presence_option_iterator_next(it.get())}) {
    char sub[LIST_ESCAPE_SIZE];
    // The built-in flag is reduced to 0 or 1 because it indexes a table of two names.
    cvn_str_append(out, 0, t.list_entry, sep, static_cast<unsigned>(o->id), state_name(o->state),
                   t.escape(o->subtype ? o->subtype : "", sub, sizeof sub), owner_name_table[o->builtin ? 1 : 0]);
    // Empty for the first entry and set from then on, so no separator stands before the first or
    // after the last.
    sep = t.separator;
  }
  cvn_str_append(out, 0, "%s%s", t.list_close, t.tail);
  return 0;
}

// Shared by the XML and JSON handlers, which differ only in how they fetch the two texts. A null
// message is allowed and passed on; a null or unreadable id is answered as a missing parameter.
int update(const presence_texts &t, phone_user *user, cvn_str **out, const char *method, const char *id_text,
           const char *message) {
  std::optional<uint32_t> id = presence_option_id_read(id_text);
  if (!id) return fail(t, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  // The cast undoes the unsigned form used in the answers: 2147483648 becomes -2147483648 again.
  // Whatever the reason for a nonzero result, the client sees the same error code.
  if (phone_presence_update(user, static_cast<int32_t>(*id), message) != 0)
    return fail(t, out, method, PHONE_API_ERROR_PRESENCE_OWNER);
  return succeed(t, out, method);
}

}  // namespace

// Reads leading blanks, one optional plus sign and then digits, and ignores what follows them: "
// +12abc" gives 12. A null or empty text, "-5" and "abc" give no value, which keeps a missing id
// apart from id 0.
std::optional<uint32_t> presence_option_id_read(const char *text) {
  const char *p = text ? text : "";
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  uint64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is: it is
    // at most 4294967295 before the next step. 4294967296 is refused and not wrapped to 0.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

int handle_request_xml_presence_get_info(phone_user *user, void *, cvn_str **out, const char *method) {
  return get_info(xml_texts, user, out, method);
}
int handle_request_json_presence_get_info(phone_user *user, void *, cvn_str **out, const char *method) {
  return get_info(json_texts, user, out, method);
}
int handle_request_xml_presence_options_get_list(phone_user *user, void *, cvn_str **out, const char *method) {
  return get_list(xml_texts, user, out, method);
}
int handle_request_json_presence_options_get_list(phone_user *user, void *, cvn_str **out, const char *method) {
  return get_list(json_texts, user, out, method);
}

int handle_request_xml_presence_update(phone_user *user, void *params, cvn_str **out, const char *method) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  // A request element without children returns -1 with no answer written; the other XML handlers
  // that take parameters do the same.
  if (!cvn_xml_node_get_children(element)) return -1;
  // Both optionals are locals here because update gets bare pointers into them.
  std::optional<std::string> message = vm_xml_param(element, "message");
  std::optional<std::string> id = vm_xml_param(element, "presence_option_id");
  return update(xml_texts, user, out, method, text_or_none(id), text_or_none(message));
}

int handle_request_json_presence_update(phone_user *user, void *params, cvn_str **out, const char *method) {
  json_t *p = static_cast<json_t *>(params);
  // Both are used only as JSON strings: an id given as a number is missing.
  return update(json_texts, user, out, method, json_string_value(json_object_get(p, "presence_option_id")),
                json_string_value(json_object_get(p, "message")));
}

int handle_request_xml_presence_options_add(phone_user *user, void *params, cvn_str **out, const char *method) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  if (!cvn_xml_node_get_children(element)) return -1;
  std::optional<std::string> presence = vm_xml_param(element, "presence");
  if (!presence) return fail(xml_texts, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  int state = cvn_presence_state_val(presence->c_str());
  // Refuses zero as well as negative states, so an option cannot be added with the host's "no
  // state".
  if (state <= 0) return fail(xml_texts, out, method, PHONE_API_ERROR_INVALID_PRESENCE);
  std::optional<std::string> sub = vm_xml_param(element, "sub_presence");
  int32_t id = phone_presence_option_add(user, state, 0, text_or_none(sub));
  // A refused add gets the same error code as an unknown presence name; the client cannot tell
  // them apart.
  if (id == -1) return fail(xml_texts, out, method, PHONE_API_ERROR_INVALID_PRESENCE);
  cvn_str_set(out, 0, PHONE_API_XML_HEAD, method);
  // Written by hand and not through succeed, because the client needs the new id for later updates
  // and removals.
  cvn_str_append(out, 0, "<presence_option id=\"%u\"/>%s", static_cast<unsigned>(id), PHONE_API_XML_TAIL);
  return 0;
}

int handle_request_xml_presence_options_update(phone_user *user, void *params, cvn_str **out, const char *method) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  if (!cvn_xml_node_get_children(element)) return -1;
  std::optional<std::string> presence = vm_xml_param(element, "presence");
  if (!presence) return fail(xml_texts, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  // Unlike an add, an update takes the host's "no state": only an unknown name is refused.
  int state = cvn_presence_state_val(presence->c_str());
  // The presence is checked before the id, so a request with a bad name and no id is answered with
  // the invalid presence error.
  if (state == CVN_PRESENCE_INVALID) return fail(xml_texts, out, method, PHONE_API_ERROR_INVALID_PRESENCE);
  std::optional<std::string> sub = vm_xml_param(element, "sub_presence");
  std::optional<std::string> id_text = vm_xml_param(element, "presence_option_id");
  std::optional<uint32_t> id = presence_option_id_read(text_or_none(id_text));
  if (!id) return fail(xml_texts, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  // A missing sub_presence is passed as null and not as an empty text. A nonzero result, whatever
  // its cause, is reported as an invalid presence.
  if (phone_presence_option_update(user, static_cast<int32_t>(*id), state, 0, text_or_none(sub)) != 0)
    return fail(xml_texts, out, method, PHONE_API_ERROR_INVALID_PRESENCE);
  return succeed(xml_texts, out, method);
}

// Needs only the id. One that is missing or unreadable counts as a missing parameter; one the
// phone does not remove is answered with the invalid presence code.
int handle_request_xml_presence_options_remove(phone_user *user, void *params, cvn_str **out, const char *method) {
  cvn_xml_node *element = static_cast<cvn_xml_node *>(params);
  if (!cvn_xml_node_get_children(element)) return -1;
  std::optional<std::string> id_text = vm_xml_param(element, "presence_option_id");
  std::optional<uint32_t> id = presence_option_id_read(text_or_none(id_text));
  if (!id) return fail(xml_texts, out, method, PHONE_API_ERROR_NO_PARAMETERS);
  if (phone_presence_option_remove(user, static_cast<int32_t>(*id)) != 0)
    return fail(xml_texts, out, method, PHONE_API_ERROR_INVALID_PRESENCE);
  return succeed(xml_texts, out, method);
}
