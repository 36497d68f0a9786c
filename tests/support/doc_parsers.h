// Real parsers for the documents the module sends out, so that a document that matches its
// golden text but that no parser accepts is still caught.
#pragma once

#include <jansson.h>
#include <libxml/parser.h>

#include <memory>
#include <string>

namespace doc_parsers {

struct json_free {
  void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_free>;

// The parsed JSON document, or none when it is not JSON.
inline json_ptr parse_json(const std::string &text) {
  json_error_t error;
  return json_ptr(json_loadb(text.data(), text.size(), JSON_ALLOW_NUL, &error));
}

struct xml_free {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using xml_ptr = std::unique_ptr<xmlDoc, xml_free>;

// The parsed XML document (well-formed XML 1.0), or none.
inline xml_ptr parse_xml(const std::string &text) {
  return xml_ptr(xmlReadMemory(text.data(), static_cast<int>(text.size()), "document.xml", nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

}  // namespace doc_parsers
