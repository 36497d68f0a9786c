// The phone API between the front end (core) and the methods (api): credentials, dispatch by
// format, and the frames every answer document shares.
#pragma once

#include <jansson.h>

struct cvn_str;
struct cvn_xml_node;
struct phone_user;

// The phone named by a credentials text "name:PIN" (without ":" there is no PIN), a counted
// reference the caller releases, or none.
struct phone_user *phone_api_authenticate(const char *credentials);

// Run the method of that name in its format's registry; 0 when it wrote an answer into `out`,
// -1 when `out` holds an error document of that format instead.
int phone_method_dispatch_xml(struct cvn_xml_node *root, const char *method, struct phone_user *user,
                              struct cvn_str **out);
int phone_method_dispatch_json(json_t *params, const char *method, struct phone_user *user, struct cvn_str **out);

// Answer frames. The method name is written as the phone spelled it, unescaped.
inline constexpr const char PHONE_API_XML_HEAD[] = "<response method=\"%s\">\r\n<result>\r\n";
inline constexpr const char PHONE_API_XML_TAIL[] = "</result>\r\n</response>\r\n";
inline constexpr const char PHONE_API_XML_SUCCESS[] = "<success />\r\n";
inline constexpr const char PHONE_API_JSON_HEAD[] = "{\"response\" : { \"method\" : \"%s\", \"result\" : { ";
inline constexpr const char PHONE_API_JSON_TAIL[] = "}}}";
inline constexpr const char PHONE_API_JSON_SUCCESS[] = "\"success\" : {}";

// Appends the XML answer's closing lines to `out`.
void xml_response_close(struct cvn_str **out);
// Replaces `out` with the XML success answer of the method.
void xml_response_success(struct cvn_str **out, const char *method);
