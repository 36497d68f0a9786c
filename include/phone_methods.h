// The phone API method registries (XML and JSON), the form of a method handler, the API error
// codes with their error documents, and the method table that fills the registries.
#pragma once

struct cvo_container;
struct cvn_str;
struct phone_user;

extern struct cvo_container *phone_methods_xml;
extern struct cvo_container *phone_methods_json;

// A method handler, for both formats. `params` is the request's `parameters` element (a
// cvn_xml_node) for XML, or the value of its "parameters" member (a json_t) for JSON; never
// null. The handler writes its whole answer or error document into `out` (empty on entry);
// `method` is the name as the phone spelled it. The result is 0 or -1, which no caller reads: an
// `out` left empty is what tells the front end the call failed.
typedef int (*phone_method_handler)(struct phone_user *user, void *params, struct cvn_str **out, const char *method);

enum phone_method_format { PHONE_METHOD_XML, PHONE_METHOD_JSON };

// One registered method of one format: a reference-counted host object.
struct phone_method {
  char *name;                         // owned copy; the key, compared without regard to case
  phone_method_handler xml_handler;   // set only in a record of phone_methods_xml
  phone_method_handler json_handler;  // set only in a record of phone_methods_json
};

// Creates both registries; 0, or -1 when either could not be created.
int phone_methods_create_xml(void);
int phone_methods_create_json(void);
void phone_methods_release(void);

// Registers a handler under a name in one format, replacing that format's earlier record of the
// name. 0, or -1 for a missing or empty name or when memory ran out.
int __phone_method_register(enum phone_method_format format, phone_method_handler handler, const char *name);
int phone_method_register_xml(phone_method_handler handler, const char *name);
int phone_method_register_json(phone_method_handler handler, const char *name);
// Removes the name from one format's registry; always 0.
int phone_method_unregister_xml(const char *name);
int phone_method_unregister_json(const char *name);
// A counted reference to the record of that name in that format (release it with cvo_ref -1),
// or none.
struct phone_method *phone_method_find(const char *name, int format);

// The API error codes.
enum phone_api_error_code {
  PHONE_API_ERROR_EMPTY_REQUEST = 10001,
  PHONE_API_ERROR_PARSING = 10002,
  PHONE_API_ERROR_NO_METHOD_NAME = 10003,
  PHONE_API_ERROR_METHOD_NOT_FOUND = 10005,
  PHONE_API_ERROR_NO_PARAMETERS = 10011,
  PHONE_API_ERROR_NOT_PERMITTED = 27168,
  PHONE_API_ERROR_PRESENCE_OWNER = 42013,
  PHONE_API_ERROR_AUTHENTICATION = 99999,
  PHONE_API_ERROR_INVALID_PRESENCE = 90039,
  PHONE_API_ERROR_INVALID_FOLDER = 64125,
};

// The message of an error code, or "error msg unknown".
const char *phone_api_error_message(int code);
// Replace the whole of `out` with the error document of `code`. The method is shown as the
// caller spelled it ("NA" when it is missing or empty), escaped whole for the document's format.
void phone_api_error_xml(struct cvn_str **out, const char *method, int code);
void phone_api_error_json(struct cvn_str **out, const char *method, int code);

// The method table's load and unload steps (registering every row into the registries).
int phone_method_internal_api_register(void);
int phone_method_internal_api_unregister(void);
int phone_method_internal_api_tests_register(void);
int phone_method_internal_api_tests_unregister(void);
