// The XML reader behind corvane/xml.h, on libxml2. Input is untrusted: the parser runs without
// network access and without loading or applying document type definitions, and a document that
// declares one is refused outright, so entity expansion cannot grow or redirect it.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "corvane/xml.h"

// Owns the libxml2 tree and the attribute values handed out from it; both last until
// cvn_xml_close.
struct cvn_xml_doc {
  xmlDocPtr doc = nullptr;
  std::vector<xmlChar *> attributes;  // values handed out by cvn_xml_get_attribute
};

namespace {

constexpr char DOCTYPE_MARK[] = "<!DOCTYPE";
// NOCDATA turns CDATA sections into plain text nodes, so callers meet one kind of text.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

// A node handle is the libxml2 node itself under another type. Nothing is allocated for it, and it
// dies with its document.
xmlNodePtr as_xml(cvn_xml_node *node) { return reinterpret_cast<xmlNodePtr>(node); }
cvn_xml_node *as_cvn(xmlNodePtr node) { return reinterpret_cast<cvn_xml_node *>(node); }

bool is_blank_text(xmlNodePtr n) { return n->type == XML_TEXT_NODE && xmlIsBlankNode(n); }

xmlNodePtr skip_blanks(xmlNodePtr n) {
  while (n && is_blank_text(n)) n = n->next;
  return n;
}

// Walks the tree without recursion; false when an element lies deeper than the limit.
bool within_depth(xmlNodePtr root) {
  // The root counts as depth 1. In <a><b/><c/></a>, b is at 2, c is reached as its sibling still
  // at 2, and the climb back to a ends the walk.
  int depth = 1;
  xmlNodePtr n = root;
  while (n) {
    if (n->type == XML_ELEMENT_NODE && depth > CVN_XML_MAX_DEPTH) return false;
    if (n->children) {
      n = n->children;
      ++depth;
      continue;
    }
    // Climbs to the nearest ancestor with a next sibling, stopping at the root so that nodes
    // beside it are not visited.
    while (n && !n->next && n != root) {
      n = n->parent;
      --depth;
    }
    if (!n || n == root) break;
    n = n->next;
  }
  return true;
}

}  // namespace

extern "C" {

struct cvn_xml_doc *cvn_xml_read_memory(const char *buffer, size_t size) {
  if (!buffer || size == 0 || size > CVN_XML_MAX_SIZE) return nullptr;
  // This looks at raw bytes before parsing, so the mark inside a comment or CDATA section is
  // refused too. The subset test below covers encodings such as UTF-16, where these bytes are not
  // adjacent.
  if (memmem(buffer, size, DOCTYPE_MARK, sizeof DOCTYPE_MARK - 1)) return nullptr;
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return nullptr;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, buffer, static_cast<int>(size), nullptr, nullptr, PARSE_OPTIONS);
  // The document is separate from its parser context and outlives it.
  xmlFreeParserCtxt(ctxt);
  if (!doc) return nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (doc->intSubset || doc->extSubset || (root && !within_depth(root))) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  auto *d = new (std::nothrow) cvn_xml_doc;
  if (!d) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  d->doc = doc;
  doc->_private = d;  // lets an attribute lookup find where to keep the values it hands out
  return d;
}

// Every node handle and attribute value from this document is invalid afterwards; texts from
// cvn_xml_get_text are separate copies and remain the caller's.
void cvn_xml_close(struct cvn_xml_doc *doc) {
  if (!doc) return;
  for (xmlChar *a : doc->attributes) xmlFree(a);
  xmlFreeDoc(doc->doc);
  delete doc;
}

struct cvn_xml_node *cvn_xml_get_root(struct cvn_xml_doc *doc) {
  return doc ? as_cvn(xmlDocGetRootElement(doc->doc)) : nullptr;
}

const char *cvn_xml_node_get_name(struct cvn_xml_node *node) {
  xmlNodePtr n = as_xml(node);
  if (!n || n->type != XML_ELEMENT_NODE || !n->name || !*n->name) return nullptr;
  return reinterpret_cast<const char *>(n->name);
}

// The value is a fresh copy on each call, kept by the document and not freed by the caller, so
// repeated lookups add memory until the close.
const char *cvn_xml_get_attribute(struct cvn_xml_node *node, const char *name) {
  xmlNodePtr n = as_xml(node);
  if (!n || !name || n->type != XML_ELEMENT_NODE) return nullptr;
  xmlChar *value = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
  if (!value) return nullptr;
  auto *owner = static_cast<cvn_xml_doc *>(n->doc->_private);
  if (!owner) {
    xmlFree(value);
    return nullptr;
  }
  // An exception must not leave a function with C linkage that C code may call; running out of
  // memory becomes null.
  try {
    owner->attributes.push_back(value);
  } catch (...) {
    xmlFree(value);
    return nullptr;
  }
  return reinterpret_cast<const char *>(value);
}

struct cvn_xml_node *cvn_xml_node_get_children(struct cvn_xml_node *node) {
  xmlNodePtr n = as_xml(node);
  return n ? as_cvn(skip_blanks(n->children)) : nullptr;
}

// Skips only whitespace between elements; comments and other text are still returned.
struct cvn_xml_node *cvn_xml_node_get_next(struct cvn_xml_node *node) {
  xmlNodePtr n = as_xml(node);
  return n ? as_cvn(skip_blanks(n->next)) : nullptr;
}

// Searches the given node and its later siblings, not their children. To look inside an element,
// pass the result of cvn_xml_node_get_children.
struct cvn_xml_node *cvn_xml_find_element(struct cvn_xml_node *node, const char *name) {
  if (!name) return nullptr;
  for (xmlNodePtr n = as_xml(node); n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && n->name && !strcmp(reinterpret_cast<const char *>(n->name), name))
      return as_cvn(n);
  return nullptr;
}

// Joins the text of all descendants: <a>x<b>y</b></a> gives "xy". Empty content gives null. The
// caller releases the result with cvn_xml_free_text.
char *cvn_xml_get_text(struct cvn_xml_node *node) {
  xmlNodePtr n = as_xml(node);
  if (!n) return nullptr;
  xmlChar *text = xmlNodeGetContent(n);
  if (text && !*text) {
    xmlFree(text);
    text = nullptr;
  }
  return reinterpret_cast<char *>(text);
}

void cvn_xml_free_text(char *text) {
  if (text) xmlFree(text);
}

}  // extern "C"
