// Host-private: the SIP transport over UDP. Incoming MESSAGE requests become host messages routed
// to the extension named by the Request-URI user; messages sent to "sip:" URIs leave as MESSAGE
// requests whose extra headers are the message's outbound variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane {

// One incoming message as the transport hands it to the message layer.
struct sip_incoming {
  std::string ruri_user;  // the extension it is routed to
  std::string context;    // "" for the transport's configured context
  std::string source;     // "host:port" it came from, as SIP_RECVADDR
  std::string to;         // the Request-URI, as the message's To ("" leaves it unset)
  std::string from;       // the From URI ("" leaves it unset)
  std::vector<std::pair<std::string, std::string>> headers;  // in order; each becomes a variable
  std::string body;
};

// Builds the host message and queues it to the dialplan; 0, or -1 when it cannot be built or the
// queue refused it (it is full).
int sip_deliver_incoming(const sip_incoming &in);
// The status of the answer to a MESSAGE the host could not take.
inline constexpr int SIP_STATUS_UNAVAILABLE = 503;

// ---- the wire format (libosip2) ----
// A request with more header lines than this, or more bytes from its start line to the end of
// its headers, is answered 400 (or dropped when it cannot be answered) without being read.
inline constexpr size_t SIP_HEADERS_MAX = 128;
inline constexpr size_t SIP_HEADER_BYTES_MAX = 16384;

// What one datagram asks of the transport.
struct sip_parsed {
  bool is_request = false;
  std::string method;
  std::string dedupe_key;  // Call-ID, CSeq and top Via branch of a request
  sip_incoming incoming;   // for a MESSAGE
  std::string from_user;   // the From URI's user of a well-formed request ("" when none)
  std::string user_agent;  // its User-Agent header ("" when none)
  std::string response;    // the answer to send back ("" for none: a response, or ACK)
  int status = 0;          // its status code
  bool oversized = false;  // over the header limits: refused unread
  // Answered as malformed (400) or of another SIP version (505): such a request goes nowhere
  // but its answer.
  bool refused = false;
  // An INFO carrying keys (application/dtmf-relay): the keys of its Signal line, and the answer
  // for when no call of its sender is there to take them (`response` is for when one is).
  bool dtmf = false;
  std::string dtmf_keys;
  std::string response_no_call;
};
// Parses a datagram; false when it is not a SIP message (nothing is answered then).
bool sip_parse_datagram(const char *data, size_t len, const std::string &source, sip_parsed *out);
// The same response with another status and its reason phrase: the answer for when what the
// first one answered cannot be done after all.
std::string sip_response_with_status(const std::string &response, int status);

struct sip_outgoing {
  std::string method = "MESSAGE";
  std::string request_uri;  // "sip:user@host:port"
  std::string from_uri;     // "sip:user@local-host:port"
  std::string local_host;   // for Via and Call-ID
  int local_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
  std::string body;
};
// A request text of out.method, or "" when it cannot be built.
std::string sip_build_message(const sip_outgoing &out);
// Whether a header may be written as given: a token name, a value without CR, LF or NUL.
bool sip_header_safe(const std::string &name, const std::string &value);

// ---- the transport ----
// Reads sip.conf of the configuration directory and starts; 0 also when the file is missing (the
// transport then stays off), -1 when it cannot bind.
int sip_transport_start_from_config(void);
int sip_transport_start(const std::string &bindaddr, int bindport, const std::string &context);
void sip_transport_stop(void);
int sip_transport_port(void);
std::string sip_transport_context(void);
// Sends a request (method, headers, body of `out`; the transport fills in the addresses) to the
// address of a peer; 0, or -1 when the transport is off or the request cannot be built.
int sip_transport_send_to_peer(const std::string &peer, sip_outgoing out);

}  // namespace corvane
