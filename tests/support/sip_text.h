// A minimal SIP text writer and parser for the phone side: enough for MESSAGE requests and their
// responses over UDP. It keeps every header as received, in order, and the exact datagram bytes,
// so tests can check what went over the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace phone_support {

// One SIP request or response.
struct sip_message {
  bool is_request = true;
  std::string method;                                        // requests: "MESSAGE", ...
  std::string request_uri;                                   // requests: "sip:proxy@127.0.0.1:5060"
  int status_code = 0;                                       // responses: 200, 202, ...
  std::string reason;                                        // responses: "OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as written
  std::string body;                                          // exactly Content-Length bytes (any bytes)
  std::string raw;                                           // the whole datagram as received or sent

  // The first header of that name, compared without regard to case; the compact forms
  // (i, f, t, v, m, l, c) count as their long names. None when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The header's value, or an empty text when absent.
  std::string header_or_empty(std::string_view name) const;
  // Every value of the named header, in order.
  std::vector<std::string> all_headers(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // Replaces the first header of that name, or appends it.
  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
};

// True when two header names are the same (case-insensitive, compact forms expanded).
bool sip_header_name_equal(std::string_view a, std::string_view b);

// Parses one datagram. None when the start line, a header line or the Content-Length is
// malformed, or the datagram is shorter than its Content-Length. A missing Content-Length
// takes the rest of the datagram as body. Folded header lines are joined with one blank.
std::optional<sip_message> sip_parse(std::string_view datagram);

// Writes the message's start line, its headers in order (any Content-Length among them is
// dropped) and a Content-Length that matches the body, then the body. Also stores the text in
// `raw`.
std::string sip_write(sip_message &msg);

// A response to `request`: Via, From, To, Call-ID and CSeq copied; `to_tag` added to To when
// To has no tag yet; no body.
sip_message sip_make_response(const sip_message &request, int code, std::string_view reason, std::string_view to_tag);

// Cuts "sip:user@host:port;params" (or an angle-bracketed name-address) into host and port.
// The port is 0 when the URI names none. None when it is not a sip/sips URI.
std::optional<std::pair<std::string, int>> sip_uri_host_port(std::string_view uri);

// True when the two texts are equal without regard to ASCII letter case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace phone_support
