/*
 * Turns a SIP datagram into a sip_message and back, builds responses from requests, and takes host
 * and port out of a SIP URI. Header lookups and edits compare names through sip_header_name_equal,
 * so letter case and compact forms make no difference to them. Parsing is strict: a malformed
 * start line, header or length rejects the whole datagram. Writing works out Content-Length afresh
 * from the body.
 */
#include "sip_text.h"

#include <cctype>
#include <charconv>

namespace phone_support {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Compact header forms and the long names they stand for.
constexpr std::pair<char, std::string_view> kCompactForms[] = {
    {'i', "Call-ID"}, {'f', "From"},           {'t', "To"},           {'v', "Via"},
    {'m', "Contact"}, {'l', "Content-Length"}, {'c', "Content-Type"},
};

// Only one-letter names are looked up; anything else, including an unlisted letter, comes back
// unchanged. The result may view the caller's text, so it must not outlive it.
std::string_view expand_compact(std::string_view name) {
  if (name.size() == 1) {
    for (const auto &[c, full] : kCompactForms) {
      if (lower(name[0]) == c) return full;
    }
  }
  return name;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be one number that fits an int, so "12x" and an empty text fail.
// Since "12x" still writes 12 to out, callers must not use out after a false result.
bool parse_int(std::string_view s, int &out) {
  s = trim(s);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool parse_start_line(std::string_view line, sip_message &msg) {
  if (line.starts_with("SIP/2.0 ")) {
    msg.is_request = false;
    std::string_view rest = line.substr(8);
    size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    if (code.size() != 3 || !parse_int(code, msg.status_code)) return false;
    msg.reason = sp == std::string_view::npos ? "" : std::string(rest.substr(sp + 1));
    return true;
  }
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  if (line.substr(sp2 + 1) != "SIP/2.0") return false;
  msg.is_request = true;
  msg.method = std::string(line.substr(0, sp1));
  msg.request_uri = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool sip_header_name_equal(std::string_view a, std::string_view b) {
  return iequals(expand_compact(a), expand_compact(b));
}

std::optional<std::string> sip_message::header(std::string_view name) const {
  for (const auto &[n, v] : headers) {
    if (sip_header_name_equal(n, name)) return v;
  }
  return std::nullopt;
}

std::string sip_message::header_or_empty(std::string_view name) const { return header(name).value_or(""); }

std::vector<std::string> sip_message::all_headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto &[n, v] : headers) {
    if (sip_header_name_equal(n, name)) out.push_back(v);
  }
  return out;
}

// Changes the first match in place, keeping its position and the spelling of its name; later
// headers of the same name stay as they are. remove_header, by contrast, drops every match.
void sip_message::set_header(std::string_view name, std::string_view value) {
  for (auto &[n, v] : headers) {
    if (sip_header_name_equal(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void sip_message::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto &h) { return sip_header_name_equal(h.first, name); });
}

std::optional<sip_message> sip_parse(std::string_view datagram) {
  sip_message msg;
  msg.raw = std::string(datagram);
  size_t head_end = datagram.find("\r\n\r\n");
  size_t sep_len = 4;
  // Bare line feeds are tried only when no CRLF blank line exists. With neither, the whole
  // datagram is head and the body is empty.
  if (head_end == std::string_view::npos) {
    head_end = datagram.find("\n\n");
    sep_len = 2;
  }
  std::string_view head = head_end == std::string_view::npos ? datagram : datagram.substr(0, head_end);
  std::string_view rest = head_end == std::string_view::npos ? std::string_view() : datagram.substr(head_end + sep_len);

  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (!parse_start_line(line, msg)) return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    // Continuation lines are recognised before the colon search, so one containing a colon is not
    // taken for a new header. The text joins the previous value after a single space; with no
    // previous header the datagram is rejected.
    if (line.front() == ' ' || line.front() == '\t') {
      if (msg.headers.empty()) return std::nullopt;
      msg.headers.back().second += " ";
      msg.headers.back().second += std::string(trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty()) return std::nullopt;
    msg.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  // Reached with first still set when the head is empty, as for an empty datagram or one that is
  // just "\r\n\r\n".
  if (first) return std::nullopt;

  // A stated length shorter than the data cuts the body: 5 with 8 bytes present keeps the first 5.
  // A longer one rejects the datagram. Without the header, everything after the blank line is the
  // body.
  if (auto cl = msg.header("Content-Length")) {
    int len = 0;
    if (!parse_int(*cl, len) || len < 0 || static_cast<size_t>(len) > rest.size()) return std::nullopt;
    msg.body = std::string(rest.substr(0, static_cast<size_t>(len)));
  } else {
    msg.body = std::string(rest);
  }
  return msg;
}

std::string sip_write(sip_message &msg) {
  std::string out;
  if (msg.is_request) {
    out = msg.method + " " + msg.request_uri + " SIP/2.0\r\n";
  } else {
    out = "SIP/2.0 " + std::to_string(msg.status_code) + " " + msg.reason + "\r\n";
  }
  for (const auto &[n, v] : msg.headers) {
    // Stored lengths are skipped, since the body may have changed after parsing; the one written
    // below is the only one sent.
    if (sip_header_name_equal(n, "Content-Length")) continue;
    out += n + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(msg.body.size()) + "\r\n\r\n";
  out += msg.body;
  msg.raw = out;
  return out;
}

// Copies the headers that tie a response to its request, in their original order and under their
// long names, repeated Via lines included. The tag is added to To only when none is there, so a
// request within a dialog keeps its own. Content-Length is left to sip_write.
sip_message sip_make_response(const sip_message &request, int code, std::string_view reason, std::string_view to_tag) {
  sip_message resp;
  resp.is_request = false;
  resp.status_code = code;
  resp.reason = std::string(reason);
  for (const auto &[n, v] : request.headers) {
    if (sip_header_name_equal(n, "Via") || sip_header_name_equal(n, "From") || sip_header_name_equal(n, "Call-ID") ||
        sip_header_name_equal(n, "CSeq")) {
      resp.headers.emplace_back(std::string(expand_compact(n)), v);
    } else if (sip_header_name_equal(n, "To")) {
      std::string to = v;
      if (!to_tag.empty() && to.find(";tag=") == std::string::npos) to += ";tag=" + std::string(to_tag);
      resp.headers.emplace_back("To", to);
    }
  }
  return resp;
}

// Accepts a bare URI or one in angle brackets after a display name. For "Phone
// <sip:proxy@[::1]:5060;transport=udp>" the steps leave "[::1]:5060" and return host "[::1]",
// brackets kept, with port 5060. Port 0 means that the URI names none or says 0.
std::optional<std::pair<std::string, int>> sip_uri_host_port(std::string_view uri) {
  uri = trim(uri);
  size_t lt = uri.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = uri.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    uri = uri.substr(lt + 1, gt - lt - 1);
  }
  if (uri.size() > 4 && iequals(uri.substr(0, 4), "sip:")) {
    uri.remove_prefix(4);
  } else if (uri.size() > 5 && iequals(uri.substr(0, 5), "sips:")) {
    uri.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // The user part goes before the parameters are cut, so a semicolon inside it does not shorten
  // the host.
  size_t at = uri.find('@');
  if (at != std::string_view::npos) uri.remove_prefix(at + 1);
  size_t end = uri.find_first_of(";?>");
  if (end != std::string_view::npos) uri = uri.substr(0, end);
  int port = 0;
  // For a bracketed IPv6 address the search for the port colon starts at the closing bracket;
  // otherwise a colon inside the address would be taken for it.
  size_t host_end = uri.starts_with('[') ? uri.find(']') : 0;
  if (host_end == std::string_view::npos) return std::nullopt;
  size_t colon = uri.find(':', host_end);
  std::string_view host = uri.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (!parse_int(uri.substr(colon + 1), port) || port < 0 || port > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::string(host), port);
}

}  // namespace phone_support
