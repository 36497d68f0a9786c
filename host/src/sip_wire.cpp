// SIP texts with libosip2: parsing incoming datagrams (and answering them) and writing requests.
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <string>

#include "corvane/utils.h"
#include "sip_internal.h"

namespace {

// Turns datagrams into a sip_parsed and outgoing requests into text, without touching a socket.
// sip_parse_datagram measures the header section first, lets libosip2 parse what is within the
// limits, and sets the response text the transport is to send; for MESSAGE and INFO it also
// extracts the content and a key that identifies retransmissions. sip_build_message goes the other
// way, and both directions end in to_text. Objects from libosip2 are held in owning pointers so
// that early returns free them. Apart from the one-time parser initialisation, nothing is kept
// between calls.
struct osip_msg_deleter {
  void operator()(osip_message_t *m) const { osip_message_free(m); }
};
using osip_msg_ptr = std::unique_ptr<osip_message_t, osip_msg_deleter>;

// Strings that libosip2 hands out come from its own allocator, so they are released with osip_free
// and not with delete.
struct osip_text_deleter {
  void operator()(char *s) const { osip_free(s); }
};
using osip_text_ptr = std::unique_ptr<char, osip_text_deleter>;

// libosip2 needs parser_init before its parser is used. The receiver and the sending threads can
// both get here first; call_once makes the others wait until it has finished.
void parser_ready() {
  static std::once_flag once;
  std::call_once(once, [] { parser_init(); });
}

osip_msg_ptr new_message() {
  parser_ready();
  osip_message_t *m = nullptr;
  if (osip_message_init(&m) != 0) return nullptr;
  return osip_msg_ptr(m);
}

std::string to_text(osip_message_t *m) {
  char *raw = nullptr;
  size_t len = 0;
  if (osip_message_to_str(m, &raw, &len) != 0 || !raw) return std::string();
  osip_text_ptr hold(raw);
  std::string text(raw, len);
  // The writer pads the Content-Length value with blanks; the header is written without them.
  constexpr const char CL[] = "\r\nContent-Length: ";
  size_t head_end = text.find("\r\n\r\n");
  size_t at = text.find(CL);
  // The position check keeps the edit inside the headers, so a body that happens to contain this
  // text is not changed.
  if (at != std::string::npos && at < head_end) {
    // The constant is 18 characters long without its terminating NUL, so the value starts at `at`
    // + 18; only the blanks from there to the first digit go.
    size_t value = at + sizeof(CL) - 1;
    size_t digits = text.find_first_not_of(' ', value);
    if (digits != std::string::npos) text.erase(value, digits - value);
  }
  return text;
}

// Compact header forms and their full names.
struct compact_name {
  char letter;
  const char *name;
};
constexpr compact_name compact_names[] = {
    {'i', "Call-ID"}, {'m', "Contact"},        {'f', "From"},         {'t', "To"},
    {'v', "Via"},     {'l', "Content-Length"}, {'c', "Content-Type"}, {'e', "Content-Encoding"},
    {'s', "Subject"}, {'k', "Supported"},
};

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The header lines of a raw message as (name, value) in order, folded lines joined; the body
// after the blank line.
void split_raw(const std::string &raw, std::vector<std::pair<std::string, std::string>> &headers, std::string &body) {
  size_t end = raw.find("\r\n\r\n");
  size_t sep = 4;
  if (end == std::string::npos) {
    end = raw.find("\n\n");
    sep = 2;
  }
  std::string head = raw.substr(0, end);
  // Without a blank line the whole text counts as headers and the body is empty.
  body = end == std::string::npos ? std::string() : raw.substr(end + sep);
  // From here on `pos` sits on the line break before the line to be read.
  size_t pos = head.find('\n');  // skip the start line
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find('\n', pos + 1);
    std::string line = head.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = next;
    if (line.empty()) continue;
    // A line that starts with a blank continues the header before it: "Subject: a" followed by "
    // b" gives the value "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += " " + trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    // "i: 42" is stored as ("Call-ID", "42"), so later lookups need only the full name. A single
    // letter that is not in the table stays as it is.
    if (name.size() == 1)
      for (const compact_name &c : compact_names)
        if (tolower(static_cast<unsigned char>(name[0])) == c.letter) name = c.name;
    headers.emplace_back(name, trim(line.substr(colon + 1)));
  }
}

std::string uri_text(osip_uri_t *uri) {
  char *s = nullptr;
  if (!uri || osip_uri_to_str(uri, &s) != 0 || !s) return std::string();
  osip_text_ptr hold(s);
  return s;
}

// A response to `req`: its Via, From, To (with a tag of ours when it had none), Call-ID and CSeq.
std::string build_response(osip_message_t *req, int status, const char *allow) {
  // The setters for version, reason and tag take ownership of their string, so each is given an
  // osip_strdup copy. The request's own parts are cloned, because both messages free what they
  // hold.
  osip_msg_ptr resp = new_message();
  if (!resp) return std::string();
  osip_message_set_version(resp.get(), osip_strdup("SIP/2.0"));
  osip_message_set_status_code(resp.get(), status);
  osip_message_set_reason_phrase(resp.get(), osip_strdup(osip_message_get_reason(status)));
  for (int i = 0; i < osip_list_size(&req->vias); ++i) {
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&req->vias, i));
    osip_via_t *copy = nullptr;
    // Appending with -1 keeps the order of the Via headers, which is the path the response takes
    // back.
    if (osip_via_clone(via, &copy) == 0) osip_list_add(&resp->vias, copy, -1);
  }
  if (req->from) osip_from_clone(req->from, &resp->from);
  if (req->to) {
    osip_to_clone(req->to, &resp->to);
    osip_generic_param_t *tag = nullptr;
    // A nonzero result means the To has no tag yet. The added one is random, so building the
    // response twice gives different texts; the transport stores the first for retransmissions.
    if (resp->to && osip_generic_param_get_byname(&resp->to->gen_params, const_cast<char *>("tag"), &tag) != 0) {
      std::string t = std::to_string(cvn_random());
      osip_to_set_tag(resp->to, osip_strdup(t.c_str()));
    }
  }
  if (req->call_id) osip_call_id_clone(req->call_id, &resp->call_id);
  if (req->cseq) osip_cseq_clone(req->cseq, &resp->cseq);
  if (allow) osip_message_set_allow(resp.get(), allow);
  osip_message_set_content_length(resp.get(), "0");
  return to_text(resp.get());
}

// The header section of a request (start line, header lines and the line breaks up to the blank
// line) and where it ends: its size, the offset of the body, and its number of header lines.
struct head_extent {
  size_t bytes = 0;
  size_t body_at = 0;
  size_t lines = 0;
};

// In "A\r\nB: c\r\n\r\nhi" the header line starts at 3 and the blank line at 9, so bytes is 9,
// lines is 1 and body_at is 11. Either kind of line break is accepted, and a folded line counts as
// a line of its own.
head_extent measure_head(const char *data, size_t len) {
  head_extent h;
  const char *end = data + len;
  const char *p = static_cast<const char *>(memchr(data, '\n', len));  // the start line
  // These values stand when no blank line is found: everything is header and no bytes are left for
  // a body.
  h.bytes = len;
  h.body_at = len;
  while (p) {
    const char *line = p + 1;
    if (line < end && *line == '\r' && line + 1 < end && line[1] == '\n') {
      h.bytes = static_cast<size_t>(line - data);
      h.body_at = h.bytes + 2;
      break;
    }
    if (line < end && *line == '\n') {
      h.bytes = static_cast<size_t>(line - data);
      h.body_at = h.bytes + 1;
      break;
    }
    // The data ended with a line break, so there is no further line to count.
    if (line >= end) break;
    ++h.lines;
    p = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
  }
  return h;
}

// The headers a response copies from its request (Via, From, To, Call-ID, CSeq), by their full
// and compact names; every response carries them.
constexpr const char *answer_headers[][2] = {
    {"via", "v"}, {"from", "f"}, {"to", "t"}, {"call-id", "i"}, {"cseq", nullptr}};
constexpr size_t ANSWER_HEADERS = sizeof(answer_headers) / sizeof(answer_headers[0]);

// Which of answer_headers a header name is; ANSWER_HEADERS for none.
size_t answer_header_kind(const std::string &name) {
  for (size_t k = 0; k < ANSWER_HEADERS; ++k)
    if (strcasecmp(name.c_str(), answer_headers[k][0]) == 0 ||
        (answer_headers[k][1] && strcasecmp(name.c_str(), answer_headers[k][1]) == 0))
      return k;
  return ANSWER_HEADERS;
}

// The start line and the first header of each kind a response copies of an oversized request:
// enough to answer it, parsed in time that does not grow with the number of headers it had.
std::string answerable_head(const char *data, size_t head_bytes) {
  bool seen[ANSWER_HEADERS] = {};
  std::string head(data, head_bytes);
  size_t eol = head.find('\n');
  std::string out = head.substr(0, eol == std::string::npos ? head.size() : eol + 1);
  while (eol != std::string::npos) {
    size_t start = eol + 1;
    eol = head.find('\n', start);
    std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start + 1);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t k = answer_header_kind(trim(line.substr(0, colon)));
    if (k < ANSWER_HEADERS && !seen[k]) {
      seen[k] = true;
      out += line;
      if (out.back() != '\n') out += "\r\n";
    }
  }
  return out + "Content-Length: 0\r\n\r\n";
}

// Whether a datagram is a response: a status line ("SIP/2.0 200 OK") and every header a
// response carries. Responses are absorbed, so this is all of them that is read: their start
// line and header names, never the full parse a request gets.
bool is_response(const char *data, size_t head_bytes) {
  constexpr const char VERSION_SP[] = "SIP/2.0 ";
  constexpr size_t V = sizeof(VERSION_SP) - 1;
  if (head_bytes < V + 3 || strncasecmp(data, VERSION_SP, V) != 0) return false;
  for (size_t i = V; i < V + 3; ++i)
    if (!isdigit(static_cast<unsigned char>(data[i]))) return false;
  if (head_bytes > V + 3 && data[V + 3] != ' ' && data[V + 3] != '\r' && data[V + 3] != '\n') return false;
  bool seen[ANSWER_HEADERS] = {};
  size_t found = 0;
  const char *end = data + head_bytes;
  const char *line = static_cast<const char *>(memchr(data, '\n', head_bytes));
  while (line && ++line < end) {
    const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const char *stop = eol ? eol : end;
    const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(stop - line)));
    if (colon) {
      size_t k = answer_header_kind(trim(std::string(line, colon)));
      if (k < ANSWER_HEADERS && !seen[k]) {
        seen[k] = true;
        ++found;
      }
    }
    line = eol;
  }
  return found == ANSWER_HEADERS;
}

constexpr const char SIP_VERSION[] = "SIP/2.0";

// A request that is not read whole (over the limits, or malformed) is answered 400 from the
// headers a response copies, when they are there; false when not even those make a request.
bool refuse_unread(const char *data, size_t head_bytes, corvane::sip_parsed *out) {
  std::string reduced = answerable_head(data, head_bytes);
  osip_msg_ptr m = new_message();
  if (!m || osip_message_parse(m.get(), reduced.data(), reduced.size()) != 0 || !MSG_IS_REQUEST(m.get())) return false;
  out->is_request = true;
  out->method = m->sip_method ? m->sip_method : "";
  if (out->method == "ACK" || !m->call_id || !m->cseq || !m->from || !m->to || osip_list_size(&m->vias) < 1)
    return true;
  out->response = build_response(m.get(), 400, nullptr);
  out->status = 400;
  out->refused = true;
  return true;
}

// Sent as the Allow header in answers to OPTIONS and in a 405; it has to list what
// sip_parse_datagram serves.
constexpr const char ALLOWED_METHODS[] = "MESSAGE, OPTIONS, INFO";
// Methods this transport knows but does not serve: 405; anything else: 501.
constexpr const char *known_methods[] = {"INVITE", "BYE",     "CANCEL", "REGISTER", "SUBSCRIBE",
                                         "NOTIFY", "PUBLISH", "REFER",  "PRACK",    "UPDATE"};

// Call-ID, CSeq number and top Via branch: the same for every retransmission of one request.
std::string dedupe_key(osip_message_t *m) {
  char *callid = nullptr;
  osip_call_id_to_str(m->call_id, &callid);
  osip_text_ptr hold_callid(callid);
  osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
  osip_generic_param_t *branch = nullptr;
  if (via) osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch);
  return std::string(callid ? callid : "") + "\n" + (m->cseq->number ? m->cseq->number : "") + "\n" +
         (branch && branch->gvalue ? branch->gvalue : "");
}

constexpr const char DTMF_RELAY[] = "application/dtmf-relay";
constexpr const char SIGNAL_FIELD[] = "Signal";

// The value of the "Signal=" line of a dtmf-relay body, blanks trimmed; "" when there is none.
std::string dtmf_signal(const std::string &body) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    std::string line = body.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? body.size() : eol + 1;
    size_t eq = line.find('=');
    // Field names are compared without regard to case, and the first Signal line decides.
    if (eq == std::string::npos || strcasecmp(trim(line.substr(0, eq)).c_str(), SIGNAL_FIELD) != 0) continue;
    std::string value = trim(line.substr(eq + 1));
    // trim removes only blanks and tabs, so the '\r' is taken off by hand and the value trimmed
    // again: " 5 \r" becomes "5".
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return trim(value);
  }
  return std::string();
}

// An INFO with keys for a call: 200 when a call takes them, 481 when none does; any other body 415.
bool parse_info(osip_message_t *m, const char *data, size_t len, corvane::sip_parsed *out) {
  osip_content_type_t *ct = osip_message_get_content_type(m);
  // Only type and subtype are compared, so parameters do not matter; a missing Content-Type gives
  // "" and ends in 415.
  std::string type = ct && ct->type && ct->subtype ? std::string(ct->type) + "/" + ct->subtype : "";
  if (strcasecmp(type.c_str(), DTMF_RELAY) != 0) {
    out->response = build_response(m, 415, nullptr);
    out->status = 415;
    return true;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  split_raw(std::string(data, len), headers, body);
  osip_content_length_t *cl = m->content_length;
  if (cl && cl->value) {
    size_t n = strtoul(cl->value, nullptr, 10);
    // Bytes after the declared length are not part of the body: with a length of 10 and 14 bytes
    // present, the last 4 go. A length beyond the datagram was already refused by the caller.
    if (n < body.size()) body.resize(n);
  }
  out->dedupe_key = dedupe_key(m);
  out->dtmf = true;
  out->dtmf_keys = dtmf_signal(body);
  out->response = build_response(m, 200, nullptr);
  // Whether a call takes the keys is known only once handle_datagram has queued them, so both
  // answers are prepared here and it picks one.
  out->response_no_call = build_response(m, 481, nullptr);
  out->status = 200;
  return true;
}

}  // namespace

namespace corvane {

bool sip_parse_datagram(const char *data, size_t len, const std::string &source, sip_parsed *out) {
  if (!data || len == 0 || memchr(data, '\0', len)) return false;
  const head_extent head = measure_head(data, len);
  if (head.lines > SIP_HEADERS_MAX || head.bytes > SIP_HEADER_BYTES_MAX) {
    // Refused before the full parse, whose cost grows faster than the number of headers.
    out->oversized = true;
    refuse_unread(data, head.bytes, out);
    return true;
  }
  if (is_response(data, head.bytes)) {
    out->is_request = false;
    return true;
  }
  osip_msg_ptr m = new_message();
  if (!m) return false;
  if (osip_message_parse(m.get(), data, len) != 0) return refuse_unread(data, head.bytes, out);
  if (!MSG_IS_REQUEST(m.get())) {
    out->is_request = false;
    return true;
  }
  out->is_request = true;
  out->method = m->sip_method ? m->sip_method : "";
  if (!m->call_id || !m->cseq || !m->from || !m->to || osip_list_size(&m->vias) < 1) {
    out->response = build_response(m.get(), 400, nullptr);
    out->status = 400;
    out->refused = true;
    return true;
  }
  if (m->from->url && m->from->url->username) out->from_user = m->from->url->username;
  osip_header_t *ua = nullptr;
  if (osip_message_get_user_agent(m.get(), 0, &ua) >= 0 && ua && ua->hvalue) out->user_agent = ua->hvalue;
  if (out->method == "ACK") return true;
  if (!m->sip_version || strcasecmp(m->sip_version, SIP_VERSION) != 0) {
    out->response = build_response(m.get(), 505, nullptr);
    out->status = 505;
    out->refused = true;
    return true;
  }
  // A Content-Length beyond the bytes that follow the headers: the request is cut short.
  osip_content_length_t *declared = m->content_length;
  if (declared && declared->value && strtoul(declared->value, nullptr, 10) > len - head.body_at) {
    out->response = build_response(m.get(), 400, nullptr);
    out->status = 400;
    out->refused = true;
    return true;
  }
  if (out->method == "OPTIONS") {
    out->response = build_response(m.get(), 200, ALLOWED_METHODS);
    out->status = 200;
    return true;
  }
  if (out->method == "INFO") return parse_info(m.get(), data, len, out);
  if (out->method != "MESSAGE") {
    out->status = 501;
    for (const char *k : known_methods)
      if (out->method == k) out->status = 405;
    out->response = build_response(m.get(), out->status, out->status == 405 ? ALLOWED_METHODS : nullptr);
    return true;
  }
  out->dedupe_key = dedupe_key(m.get());

  sip_incoming &in = out->incoming;
  in.source = source;
  if (m->req_uri && m->req_uri->username) {
    std::string user = m->req_uri->username;
    std::vector<char> buf(user.begin(), user.end());
    buf.push_back('\0');
    cvn_uri_decode(buf.data(), CVN_URI_SIP_USER);
    in.ruri_user = buf.data();
  }
  in.to = uri_text(m->req_uri);
  in.from = uri_text(m->from ? m->from->url : nullptr);
  std::string raw(data, len);
  split_raw(raw, in.headers, in.body);
  osip_content_length_t *cl = m->content_length;
  if (cl && cl->value) {
    size_t n = strtoul(cl->value, nullptr, 10);
    if (n < in.body.size()) in.body.resize(n);
  }
  out->response = build_response(m.get(), 202, nullptr);
  out->status = 202;
  return true;
}

std::string sip_response_with_status(const std::string &response, int status) {
  const size_t eol = response.find("\r\n");
  if (eol == std::string::npos) return std::string();
  return std::string(SIP_VERSION) + " " + std::to_string(status) + " " + osip_message_get_reason(status) +
         response.substr(eol);
}

// A name may hold only letters, digits and the listed marks: "X-Note" passes, while "X Note" or a
// name with a colon does not.
bool sip_header_safe(const std::string &name, const std::string &value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(isalnum(c) || strchr("-.!%*_+`'~", c))) return false;
  // A line break in a value would begin a new header line. The length 3 is given explicitly
  // because the string would otherwise end at its NUL.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Each call draws a new branch, From tag and Call-ID, so two builds of the same content are two
// separate requests to the receiver. Any part that cannot be parsed gives "". Headers should have
// passed sip_header_safe, since they are not checked again here.
std::string sip_build_message(const sip_outgoing &out) {
  osip_msg_ptr m = new_message();
  if (!m) return std::string();
  osip_uri_t *ruri = nullptr;
  if (osip_uri_init(&ruri) != 0) return std::string();
  if (osip_uri_parse(ruri, out.request_uri.c_str()) != 0) {
    osip_uri_free(ruri);
    return std::string();
  }
  // The message owns the URI from here on; until now a failure had to free it by hand.
  osip_message_set_uri(m.get(), ruri);
  osip_message_set_method(m.get(), osip_strdup(out.method.c_str()));
  osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
  std::string host = out.local_host.find(':') != std::string::npos ? "[" + out.local_host + "]" : out.local_host;
  std::string sent_by = host + ":" + std::to_string(out.local_port);
  std::string branch = "z9hG4bK" + std::to_string(cvn_random());
  // rport asks the other side to answer to the port the request came from.
  std::string via = "SIP/2.0/UDP " + sent_by + ";branch=" + branch + ";rport";
  std::string from = "<" + out.from_uri + ">;tag=" + std::to_string(cvn_random());
  std::string to = "<" + out.request_uri + ">";
  std::string callid = std::to_string(cvn_random()) + std::to_string(cvn_random()) + "@" + host;
  if (osip_message_set_via(m.get(), via.c_str()) != 0 || osip_message_set_from(m.get(), from.c_str()) != 0 ||
      osip_message_set_to(m.get(), to.c_str()) != 0 || osip_message_set_call_id(m.get(), callid.c_str()) != 0 ||
      osip_message_set_cseq(m.get(), ("1 " + out.method).c_str()) != 0)
    return std::string();
  osip_message_set_max_forwards(m.get(), "70");
  bool has_type = false;
  for (const auto &[name, value] : out.headers) {
    // Content-Type goes through its own setter and is noted, so that the text/plain default below
    // does not replace the caller's type.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      has_type = true;
      osip_message_set_content_type(m.get(), value.c_str());
    } else {
      osip_message_set_header(m.get(), name.c_str(), value.c_str());
    }
  }
  if (!out.body.empty()) {
    if (!has_type) osip_message_set_content_type(m.get(), "text/plain");
    osip_message_set_body(m.get(), out.body.data(), out.body.size());
  } else {
    // Without a body the length is set explicitly; with one it is left to the writer, whose
    // padding to_text removes.
    osip_message_set_content_length(m.get(), "0");
  }
  return to_text(m.get());
}

}  // namespace corvane
