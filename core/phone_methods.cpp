// The two method registries, one per request format, keyed by method name without regard to
// case, and the API error documents.
#include "phone_hash.h"
#include "phone_methods.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvane/logger.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

// Phone API handlers are kept as reference-counted records in two separate hash containers, so one
// name can have an XML and a JSON handler independently. Registration builds a record, removes any
// same-named one from the container its format selects, and links the new one; lookups hand back a
// reference from that container. The create functions must run first: while a container is null,
// registering fails and finding returns null. The error document builders share the message table
// and don't touch the containers.
struct cvo_container *phone_methods_xml = nullptr;
struct cvo_container *phone_methods_json = nullptr;

namespace {

constexpr unsigned PHONE_METHOD_BUCKETS = 257;

// Rows are found by code, so their order carries no meaning; a code without a row gets
// UNKNOWN_ERROR_MESSAGE.
constexpr struct {
  int code;
  const char *message;
} phone_api_error_codes[] = {
    {PHONE_API_ERROR_EMPTY_REQUEST, "Your request was empty."},
    {PHONE_API_ERROR_PARSING, "Error parsing request."},
    {PHONE_API_ERROR_NO_METHOD_NAME, "Missing method name."},
    {PHONE_API_ERROR_METHOD_NOT_FOUND, "Method not found."},
    {PHONE_API_ERROR_NO_PARAMETERS, "Parameters not found."},
    {PHONE_API_ERROR_NOT_PERMITTED, "Your account is not permitted to run this action."},
    {PHONE_API_ERROR_PRESENCE_OWNER, "The account id does not match the owners presence option"},
    {PHONE_API_ERROR_AUTHENTICATION, "Authentication failed for this request."},
    {PHONE_API_ERROR_INVALID_PRESENCE, "Invalid presence."},
    {PHONE_API_ERROR_INVALID_FOLDER, "Invalid mailbox folder"},
};
constexpr const char *UNKNOWN_ERROR_MESSAGE = "error msg unknown";
constexpr const char *NO_METHOD_TEXT = "NA";

// The two error documents, piece by piece.
constexpr const char *ERROR_XML_FORMAT =
    "<response method=\"%s\">\r\n"
    "<errors>\r\n"
    "<error code=\"%d\" message=\"%s\" />\r\n"
    "</errors>\r\n"
    "</response>\r\n";
// The code is quoted, so JSON readers get it as a string. The four closing braces end error,
// errors, response and the outer object.
constexpr const char *ERROR_JSON_FORMAT =
    "{\"response\" : {"
    "\"method\" : \"%s\","
    "\"errors\" : {"
    "\"error\" : {"
    "\"code\" : \"%d\","
    "\"message\" : \"%s\""
    "}}}}\r\n";

// Hash of a name: 5381, then for each byte multiply by 33 and XOR its lower-case form, wrapping
// in 32 bits; the bucket hash is the absolute value.
int phone_method_hash_cb(const void *obj, int) {
  const char *name = static_cast<const phone_method *>(obj)->name;
  return phone_hash_positive(phone_hash(name, PHONE_HASH_KEY_NOCASE));
}

// Must ignore case just as the hash does, or equal names could land in different buckets and be
// missed. A null name matches nothing.
int phone_method_cmp_cb(void *obj, void *arg, int) {
  const char *a = static_cast<phone_method *>(obj)->name;
  const char *b = static_cast<phone_method *>(arg)->name;
  return a && b && !strcasecmp(a, b) ? CMP_MATCH | CMP_STOP : 0;
}

// Frees the strdup copy made at registration. The lookup key is a stack object, so its borrowed
// name never comes through here.
void phone_method_destroy_cb(void *obj) { free(static_cast<phone_method *>(obj)->name); }

int create(struct cvo_container **registry) {
  *registry = cvo_container_alloc(PHONE_METHOD_BUCKETS, phone_method_hash_cb, phone_method_cmp_cb);
  return *registry ? 0 : -1;
}

// Nulling the pointer makes a second release harmless and later lookups return null.
void release(struct cvo_container **registry) {
  if (*registry) cvo_ref(*registry, -1);
  *registry = nullptr;
}

cvo_container *registry_of(int format) {
  switch (format) {
    case PHONE_METHOD_XML:
      return phone_methods_xml;
    case PHONE_METHOD_JSON:
      return phone_methods_json;
    default:
      return nullptr;
  }
}

// The reference from the lookup keeps the record alive until the unlink is done; an unknown name
// or format changes nothing.
void unregister(int format, const char *name) {
  cvo_container *registry = registry_of(format);
  phone_ref<phone_method> found(phone_method_find(name, format));
  if (found && registry) cvo_unlink(registry, found.get());
}

// Null and empty both become "NA", so the formats never receive a null string.
const char *method_text(const char *method) { return method && *method ? method : NO_METHOD_TEXT; }

}  // namespace

int phone_methods_create_xml(void) { return create(&phone_methods_xml); }
int phone_methods_create_json(void) { return create(&phone_methods_json); }

void phone_methods_release(void) {
  release(&phone_methods_xml);
  release(&phone_methods_json);
}

int __phone_method_register(enum phone_method_format format, phone_method_handler handler, const char *name) {
  phone_ref<phone_method> record(static_cast<phone_method *>(cvo_alloc(sizeof(phone_method), phone_method_destroy_cb)));
  if (!record || !name) return -1;
  record->name = strdup(name);
  if (!record->name) {
    cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, "__phone_method_register", __LINE__, __FILE__);
    return -1;
  }
  // Every argument check comes before the old record is removed, so a rejected call leaves the
  // existing handler in place.
  if (!*name) return -1;
  cvo_container *registry = registry_of(format);
  if (!registry) return -1;
  // Registering "Status" after "status" in one format leaves a single record, spelled "Status".
  unregister(format, name);
  if (format == PHONE_METHOD_XML)
    record->xml_handler = handler;
  else
    record->json_handler = handler;
  return cvo_link(registry, record.get()) ? 0 : -1;
}

int phone_method_register_xml(phone_method_handler handler, const char *name) {
  return __phone_method_register(PHONE_METHOD_XML, handler, name);
}
int phone_method_register_json(phone_method_handler handler, const char *name) {
  return __phone_method_register(PHONE_METHOD_JSON, handler, name);
}

// Returns 0 even when the name was not registered.
int phone_method_unregister_xml(const char *name) {
  unregister(PHONE_METHOD_XML, name);
  return 0;
}
int phone_method_unregister_json(const char *name) {
  unregister(PHONE_METHOD_JSON, name);
  return 0;
}

// The caller owns the returned reference and must drop it, as unregister does through phone_ref.
struct phone_method *phone_method_find(const char *name, int format) {
  cvo_container *registry = registry_of(format);
  if (!registry || !name) return nullptr;
  phone_method key{};
  key.name = const_cast<char *>(name);  // the lookup only reads the key's name
  return static_cast<phone_method *>(cvo_find(registry, &key, OBJ_POINTER));
}

const char *phone_api_error_message(int code) {
  for (const auto &row : phone_api_error_codes)
    if (row.code == code) return row.message;
  return UNKNOWN_ERROR_MESSAGE;
}

void phone_api_error_xml(struct cvn_str **out, const char *method, int code) {
  phone_escaped_whole escaped(phone_xml_escape, PHONE_XML_WIDEST);
  cvn_str_set(out, 0, ERROR_XML_FORMAT, escaped(method_text(method)), code, phone_api_error_message(code));
}

void phone_api_error_json(struct cvn_str **out, const char *method, int code) {
  phone_escaped_whole escaped(phone_json_escape, PHONE_JSON_WIDEST);
  cvn_str_set(out, 0, ERROR_JSON_FORMAT, escaped(method_text(method)), code, phone_api_error_message(code));
}
