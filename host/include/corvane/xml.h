/* Reading XML documents that arrive from outside (phone requests).
 *
 * The reader never touches the network, never loads a document type definition and refuses any
 * document that declares one, so no entity is replaced beyond the five predefined ones and
 * character references. A document larger than CVN_XML_MAX_SIZE bytes or nested deeper than
 * CVN_XML_MAX_DEPTH elements does not parse. Text nodes made only of white space are not
 * children: an indented document reads like a compact one. */
#ifndef CORVANE_XML_H
#define CORVANE_XML_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CVN_XML_MAX_SIZE (256 * 1024)
#define CVN_XML_MAX_DEPTH 32

struct cvn_xml_doc;
struct cvn_xml_node;

/* Parses `size` bytes; the document, or NULL when they are not a well-formed document within the
 * limits above. Close it with cvn_xml_close. */
struct cvn_xml_doc *cvn_xml_read_memory(const char *buffer, size_t size);
void cvn_xml_close(struct cvn_xml_doc *doc);

/* The root element, or NULL. */
struct cvn_xml_node *cvn_xml_get_root(struct cvn_xml_doc *doc);
/* An element's name (owned by the document), or NULL for a node without one. */
const char *cvn_xml_node_get_name(struct cvn_xml_node *node);
/* The value of an element's attribute (owned by the document, valid until it is closed), or NULL
 * when the element has no such attribute. */
const char *cvn_xml_get_attribute(struct cvn_xml_node *node, const char *name);
/* The first child of a node, or NULL. */
struct cvn_xml_node *cvn_xml_node_get_children(struct cvn_xml_node *node);
/* The next sibling of a node, or NULL. */
struct cvn_xml_node *cvn_xml_node_get_next(struct cvn_xml_node *node);
/* The first element named `name` (case-sensitive), looking at `node` and then its following
 * siblings; NULL when there is none. */
struct cvn_xml_node *cvn_xml_find_element(struct cvn_xml_node *node, const char *name);
/* The text of a node and its descendants, as a copy the caller frees with cvn_xml_free_text;
 * NULL when the node holds no text. */
char *cvn_xml_get_text(struct cvn_xml_node *node);
void cvn_xml_free_text(char *text);

#ifdef __cplusplus
}
#endif

#endif
