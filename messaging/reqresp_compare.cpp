// Comparison of two SIP URIs. Host names compare without regard to case in the C locale, so the
// result does not depend on the process's locale.
#include <locale.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/netsock.h"
#include "corvane/utils.h"
#include "reqresp_parser.h"

namespace {

// Written at module load and unload only, read by comparisons in between.
locale_t c_locale = static_cast<locale_t>(0);

// The parameters whose presence in one URI only makes two URIs different.
constexpr const char *MUST_MATCH_PARAMS[] = {"maddr", "ttl", "user", "method"};

// The view need not end in a zero byte, so the lengths are compared first and the text comparison
// is bounded: "TTL" matches "ttl", "ttlx" does not.
bool must_match(std::string_view name) {
  for (const char *m : MUST_MATCH_PARAMS) {
    if (name.size() == strlen(m) && !strncasecmp(name.data(), m, name.size())) return true;
  }
  return false;
}

// Two empty views are equal without a look at their data, which may be a null pointer for a
// parameter that has no value.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || !strncasecmp(a.data(), b.data(), a.size()));
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t pos = text.find(sep);
    out.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return out;
}

struct param {
  std::string_view name;
  std::string_view value;
};

std::vector<param> parse_params(std::string_view list) {
  std::vector<param> out;
  // Without this check split would return one empty piece, and an empty list would count as one
  // nameless parameter.
  if (list.empty()) return out;
  for (std::string_view p : split(list, ';')) {
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A bare "lr" and "lr=" both end
    // up with an empty value and compare equal.
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({p, {}});
    } else {
      out.push_back({p.substr(0, eq), p.substr(eq + 1)});
    }
  }
  return out;
}

// The pieces of one URI, pointing into its decoded copy.
struct uri_parts {
  std::string_view scheme, userinfo, host, params, headers;
  bool has_user = false;
};

// Cuts from left to right: "sip:u@h;ttl=1?x=y" gives scheme "sip", userinfo "u", host "h", params
// "ttl=1" and headers "x=y". The host keeps a port if there is one. The views point into
// `decoded`, which must stay alive and unchanged while `u` is used; on false `u` may be partly
// filled.
bool split_uri(const std::string &decoded, uri_parts *u) {
  std::string_view s(decoded.c_str());  // decoding may have produced a zero byte: stop there
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  u->scheme = s.substr(0, colon);
  std::string_view rest = s.substr(colon + 1);
  if (rest.empty() || (u->scheme != "sip" && u->scheme != "sips")) return false;
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    // Recorded apart from the text, so that an empty user part before "@" still differs from no
    // user part at all.
    u->has_user = true;
    u->userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  size_t semi = rest.find(';');
  std::string_view tail;
  if (semi != std::string_view::npos) {
    u->host = rest.substr(0, semi);
    tail = rest.substr(semi + 1);
    size_t q = tail.find('?');
    u->params = tail.substr(0, q);
    if (q != std::string_view::npos) u->headers = tail.substr(q + 1);
  } else {
    size_t q = rest.find('?');
    u->host = rest.substr(0, q);
    if (q != std::string_view::npos) u->headers = rest.substr(q + 1);
  }
  return true;
}

}  // namespace

int reqresp_parser_locale_init(void) {
  // A repeated call keeps the locale already made instead of leaking it.
  if (!c_locale) c_locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  return c_locale ? 0 : -1;
}

void reqresp_parser_locale_free(void) {
  if (c_locale) freelocale(c_locale);
  // Reset so that a later init creates a new locale and a comparison in between falls back to
  // strcasecmp rather than using the freed one.
  c_locale = static_cast<locale_t>(0);
}

// Returns 0 for equal and 1 for different, as do the comparisons below. Two texts that parse as
// addresses are compared as addresses, so different spellings of one address can match; an address
// never equals a name.
int sip_uri_host_compare(const char *host1, const char *host2) {
  if (!host1 || !host2) return 1;
  cvn_sockaddr a1{}, a2{};
  int p1 = cvn_sockaddr_parse(&a1, host1, 0);
  int p2 = cvn_sockaddr_parse(&a2, host2, 0);
  if (p1 && p2) return cvn_sockaddr_cmp(&a1, &a2) ? 1 : 0;
  if (p1 || p2) return 1;
  if (c_locale) return strcasecmp_l(host1, host2, c_locale) ? 1 : 0;
  return strcasecmp(host1, host2) ? 1 : 0;
}

// Order does not matter: for "a=1&b=2" and "b=2&a=1" the lengths agree and each piece of the first
// is found in the second, without regard to case. The length check comes first because the loop
// looks in one direction only and would not notice an extra header in the second list.
int sip_uri_headers_compare(const char *headers1, const char *headers2) {
  bool e1 = !headers1 || !*headers1, e2 = !headers2 || !*headers2;
  if (e1 && e2) return 0;
  if (e1 || e2) return 1;
  if (strlen(headers1) != strlen(headers2)) return 1;
  std::string second(headers2);
  for (std::string_view h : split(headers1, '&')) {
    std::string one(h);
    if (!strcasestr(second.c_str(), one.c_str())) return 1;
  }
  return 0;
}

// A parameter present in both lists must have the same value; one present in a single list matters
// only if must_match names it. So "ttl=1;lr" equals "ttl=1", but "ttl=1" differs from an empty
// list.
int sip_uri_params_compare(const char *params1, const char *params2) {
  std::vector<param> l1 = parse_params(params1 ? params1 : "");
  std::vector<param> l2 = parse_params(params2 ? params2 : "");
  if (l1.empty() && l2.empty()) return 0;
  std::vector<bool> found2(l2.size(), false);
  for (const param &p1 : l1) {
    bool found = false;
    for (size_t i = 0; i < l2.size(); i++) {
      if (!iequal(p1.name, l2[i].name)) continue;
      if (!iequal(p1.value, l2[i].value)) return 1;
      found = true;
      found2[i] = true;
    }
    if (!found && must_match(p1.name)) return 1;
  }
  // The first loop sees only names from the first list, so the unmatched ones of the second are
  // checked here.
  for (size_t i = 0; i < l2.size(); i++) {
    if (!found2[i] && must_match(l2[i].name)) return 1;
  }
  return 0;
}

int sip_uri_compare(const char *input1, const char *input2) {
  if (!input1 || !input2) return 1;
  // Decoding works in place, so it runs on copies and leaves the caller's texts alone.
  std::string d1(input1), d2(input2);
  cvn_uri_decode(d1.data(), CVN_URI_SIP_USER);
  cvn_uri_decode(d2.data(), CVN_URI_SIP_USER);
  uri_parts u1, u2;
  if (!split_uri(d1, &u1) || !split_uri(d2, &u2)) return 1;
  if (u1.scheme != u2.scheme) return 1;
  if (u1.has_user != u2.has_user) return 1;
  // The user part is compared exactly, case included, unlike the host, headers and parameters.
  if (u1.has_user && u1.userinfo != u2.userinfo) return 1;
  // The comparisons take zero-terminated texts, while a view into the decoded URI would run on
  // into the parts behind it.
  std::string h1(u1.host), h2(u2.host), hd1(u1.headers), hd2(u2.headers), p1(u1.params), p2(u2.params);
  if (sip_uri_host_compare(h1.c_str(), h2.c_str())) return 1;
  if (sip_uri_headers_compare(hd1.c_str(), hd2.c_str())) return 1;
  if (sip_uri_params_compare(p1.c_str(), p2.c_str())) return 1;
  return 0;
}
