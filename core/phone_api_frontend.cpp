// The phone API front end (CorvaneRequest): the credentials line, the XML or JSON request, the
// dispatch to the registered method, and the HTTP-style answer around the document it wrote.
#include <jansson.h>

#include <cstring>
#include <memory>
#include <string>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "corvane/xml.h"
#include "phone_api.h"
#include "phone_auth_guard.h"
#include "phone_handlers.h"
#include "phone_host_ptr.h"
#include "phone_methods.h"
#include "phone_msg.h"
#include "phone_secret_buffer.h"
#include "phone_user.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

constexpr const char AUTH_MARK[] = "X-Moravi-AppServer-Digest-Auth=";
constexpr const char XML_MARK[] = "<request method";
constexpr const char JSON_MARK[] = "{\"request\":";
// Every answer, XML or JSON, success or error, travels under this header.
constexpr const char ANSWER_HEADER[] = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n";
static_assert(sizeof ANSWER_HEADER - 1 == 50);
constexpr const char ANSWER_TAIL[] = "\r\n\r\n";
constexpr size_t WORKING_SIZE = 1024;

#define LOG_NO_CREDENTIALS "No auth credentials found in phone msg\n"
#define LOG_NO_REQUEST "No xml request body found in phone msg:\n"
#define LOG_AUTH_FAILED "Authentication failed for user credentials: %s\n"
#define LOG_XML_UNPARSED "Could not parse xml phone msg:\n %s\n"
#define LOG_NO_METHOD_ATTRIBUTE "Msg root node has no method attribute.\n"
#define LOG_JSON_UNPARSED "Could not parse json phone msg\n %s\n"
#define LOG_JSON_NO_REQUEST "Could not find request type in json msg.\n %s\n"
#define LOG_JSON_NO_METHOD "Could not find request method in json msg.\n %s\n"

struct xml_close {
  void operator()(cvn_xml_doc *d) const { cvn_xml_close(d); }
};
struct json_free {
  void operator()(json_t *j) const { json_decref(j); }
};

bool is_control_or_blank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool is_leading_blank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= 32; }

// Skips leading bytes 1 to 32 and drops trailing bytes up to 32.
template <typename Text>
Text trimmed(const Text &text) {
  size_t b = 0;
  while (b < text.size() && is_leading_blank(text[b])) ++b;
  size_t e = text.size();
  while (e > b && is_control_or_blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// The name part of a credentials text, as the authentication trims it: safe to log.
std::string credentials_name(const phone_secret_string &credentials) {
  const phone_secret_string name = trimmed(credentials.substr(0, credentials.find(':')));
  return std::string(name.data(), name.size());
}

int dispatch(phone_method_format format, phone_method_handler phone_method::*slot, void *params, const char *method,
             phone_user *user, cvn_str **out) {
  phone_ref<phone_method> record(phone_method_find(method, format));
  if (!record) return PHONE_API_ERROR_METHOD_NOT_FOUND;
  phone_method_handler handler = record.get()->*slot;
  if (handler) handler(user, params, out, method);
  return cvn_str_strlen(*out) ? 0 : PHONE_API_ERROR_PARSING;
}

// The XML branch: 0 when a method was dispatched.
int run_xml(const char *request, phone_user *user, cvn_str **work) {
  std::unique_ptr<cvn_xml_doc, xml_close> doc(cvn_xml_read_memory(request, strlen(request)));
  if (!doc) {
    cvn_log(LOG_WARNING, LOG_XML_UNPARSED, request);
    phone_api_error_xml(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  cvn_xml_node *root = cvn_xml_get_root(doc.get());
  if (!root || !cvn_xml_node_get_name(root)) {
    phone_api_error_xml(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  const char *method = cvn_xml_get_attribute(root, "method");
  if (!method) cvn_log(LOG_WARNING, LOG_NO_METHOD_ATTRIBUTE);
  phone_method_dispatch_xml(root, method, user, work);
  return 0;
}

// The JSON branch: 0 when a method was dispatched.
int run_json(const char *request, phone_user *user, cvn_str **work) {
  json_error_t error;
  std::unique_ptr<json_t, json_free> root(json_loads(request, 0, &error));
  if (!root) {
    cvn_log(LOG_WARNING, LOG_JSON_UNPARSED, request);
    phone_api_error_json(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  json_t *req = json_object_get(root.get(), "request");
  if (!json_is_object(req)) {
    cvn_log(LOG_WARNING, LOG_JSON_NO_REQUEST, request);
    phone_api_error_json(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  const char *method = json_string_value(json_object_get(req, "method"));
  if (!method) {
    cvn_log(LOG_WARNING, LOG_JSON_NO_METHOD, request);
    phone_api_error_json(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  phone_method_dispatch_json(json_object_get(req, "parameters"), method, user, work);
  return 0;
}

// Steps between the header and the tail; 0 when a method was dispatched.
int answer(const phone_msg_incoming *msg, const phone_secret_string &body, cvn_str **work) {
  const size_t auth = body.find(AUTH_MARK);
  if (auth == std::string::npos) {
    cvn_log(LOG_WARNING, LOG_NO_CREDENTIALS);
    phone_api_error_xml(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  size_t start = body.find(XML_MARK);
  const bool xml = start != std::string::npos;
  if (!xml) start = body.find(JSON_MARK);
  if (start == std::string::npos) {
    cvn_log(LOG_WARNING, LOG_NO_REQUEST);
    phone_api_error_xml(work, nullptr, PHONE_API_ERROR_PARSING);
    return -1;
  }
  // The text ends where the credentials begin, so a request placed before them ends there; one
  // placed after the credentials line runs to the end of the body. The text also ends at the
  // first NUL of the body, as the parsers read it.
  const size_t after = auth + sizeof AUTH_MARK - 1;
  const size_t line_end = body.find_first_of("\r\n", after);
  const phone_secret_string credentials =
      trimmed(body.substr(after, line_end == std::string::npos ? std::string::npos : line_end - after));
  phone_secret_string request = body.substr(start, start < auth ? auth - start : std::string::npos);
  request.resize(strlen(request.c_str()));

  // A guesser is answered as for wrong credentials without them being checked at all, and logged
  // as a failed check too, so a watch on that line misses no guess.
  const std::string name = credentials_name(credentials);
  const char *source = phone_request_source(msg);
  if (phone_auth_guard_refused(name.c_str(), msg->session_id, source)) {
    cvn_log(LOG_WARNING, LOG_AUTH_FAILED, name.c_str());
    phone_api_error_xml(work, nullptr, PHONE_API_ERROR_AUTHENTICATION);
    return -1;
  }
  phone_ref<phone_user> user(phone_api_authenticate(credentials.c_str()));
  phone_auth_guard_record(name.c_str(), msg->session_id, source, static_cast<bool>(user));
  if (!user) {
    cvn_log(LOG_WARNING, LOG_AUTH_FAILED, name.c_str());
    phone_api_error_xml(work, nullptr, PHONE_API_ERROR_AUTHENTICATION);
    return -1;
  }
  return xml ? run_xml(request.c_str(), user.get(), work) : run_json(request.c_str(), user.get(), work);
}

}  // namespace

struct phone_user *phone_api_authenticate(const char *credentials) {
  const phone_secret_string text = credentials ? credentials : "";
  const size_t colon = text.find(':');
  const phone_secret_string name = trimmed(text.substr(0, colon));
  if (colon == 0 || name.empty()) return nullptr;
  if (colon == std::string::npos) return phone_user_find_authenticated(name.c_str(), nullptr);
  const phone_secret_string pin = trimmed(text.substr(colon + 1));
  return phone_user_find_authenticated(name.c_str(), pin.c_str());
}

int phone_method_dispatch_xml(struct cvn_xml_node *root, const char *method, struct phone_user *user,
                              struct cvn_str **out) {
  int code = 0;
  cvn_xml_node *first = cvn_xml_node_get_children(root);
  cvn_xml_node *params = first ? cvn_xml_find_element(first, "parameters") : nullptr;
  if (!first)
    code = PHONE_API_ERROR_EMPTY_REQUEST;
  else if (!method || !*method)
    code = PHONE_API_ERROR_NO_METHOD_NAME;
  else if (!params)
    code = PHONE_API_ERROR_NO_PARAMETERS;
  else
    code = dispatch(PHONE_METHOD_XML, &phone_method::xml_handler, params, method, user, out);
  if (!code) return 0;
  phone_api_error_xml(out, method, code);
  return -1;
}

int phone_method_dispatch_json(json_t *params, const char *method, struct phone_user *user, struct cvn_str **out) {
  int code = params ? dispatch(PHONE_METHOD_JSON, &phone_method::json_handler, params, method, user, out)
                    : PHONE_API_ERROR_EMPTY_REQUEST;
  if (!code) return 0;
  phone_api_error_json(out, method, code);
  return -1;
}

int handle_request_corvane(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  phone_str_ptr work(cvn_str_create(WORKING_SIZE));
  if (!work) return -1;  // the host logged the allocation failure; the reply stays empty
  phone_msg_body_append(reply, ANSWER_HEADER, sizeof ANSWER_HEADER - 1);
  // The decrypted request with its credentials line: every copy of it is wiped when it goes.
  phone_secret_string body;
  if (request->body) body.assign(cvn_str_buffer(request->body), cvn_str_strlen(request->body));
  cvn_str *raw = work.release();
  int result = answer(request, body, &raw);
  cvn_str_append(&raw, 0, "%s", ANSWER_TAIL);
  work.reset(raw);
  phone_msg_body_append(reply, cvn_str_buffer(work.get()), static_cast<int>(cvn_str_strlen(work.get())));
  return result;
}
