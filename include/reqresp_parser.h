// SIP URI and name-address parsing, and URI comparison in the C locale.
//
// The parsers work in place on a modifiable text: they cut it with zero bytes and hand back
// pointers into it (callers pass a copy of a header's value). An output that is asked for but not
// found is set to an empty text, never to nullptr; such texts are read-only. Any input gives a
// result or a refusal; nothing is read or written outside the text.
#pragma once

#include <cstddef>

// Creates / frees the locale in which texts are compared. init: 0 or -1.
int reqresp_parser_locale_init(void);
void reqresp_parser_locale_free(void);

// The scheme list the module parses phone URIs with.
inline constexpr const char *PHONE_SIP_SCHEMES = "sip,sips";

// Parameters picked out of a URI by parse_uri_full; texts empty when absent.
struct sip_uri_params {
  char *transport;
  char *user;
  char *method;
  char *ttl;
  char *maddr;
  int lr;  // 1 when a loose-routing parameter was taken
};

// Finds the URI in angle brackets, skipping quoted strings. 0: found (the text is cut at ">",
// *out is the URI, *residue what follows ">"); 1: no brackets, *out is the whole text; -1: an
// unterminated quoted string, or "<" without ">" (both logged). `out` and `residue` may be null.
int get_in_brackets_full(char *tmp, char **out, char **residue);
// The URI inside angle brackets when there is one, otherwise the text itself.
char *get_bracketed_uri(char *text);
// Reads a display name into `output` (at most outputsize - 1 characters, always terminated) and
// returns the position behind it, or `input` itself when the value has no display name.
const char *get_calleridname(const char *input, char *output, size_t outputsize);
// Splits a URI. `scheme` is a comma-separated list of accepted schemes or null. 0, or -1 when
// the URI is absent or empty or begins with none of the schemes (the outputs are still filled
// from the whole text). Every output may be null.
int parse_uri_full(char *uri, const char *scheme, char **user, char **pass, char **hostport,
                   struct sip_uri_params *params, char **headers, char **residue);
// A display name (into the start of the value) and the URI of a name-address; the result of
// parse_uri_full on the URI.
int parse_name_addr_full(char *uri, const char *scheme, char **name, char **user, char **pass, char **hostport,
                         struct sip_uri_params *params, char **headers, char **residue);
// parse_uri_full handing out only the transport parameter.
int parse_uri_transport(char *uri, const char *scheme, char **user, char **pass, char **hostport, char **transport);

// 0 when the two SIP URIs are equal, 1 when they differ or either is absent. The texts are not
// altered.
int sip_uri_compare(const char *input1, const char *input2);
// 0 when equal, non-zero otherwise.
int sip_uri_host_compare(const char *host1, const char *host2);
int sip_uri_headers_compare(const char *headers1, const char *headers2);
int sip_uri_params_compare(const char *params1, const char *params2);
