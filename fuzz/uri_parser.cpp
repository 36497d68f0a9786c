// Header values as a phone sends them in Contact and To, through every entry point of the URI
// and name-address parser and the URI comparison.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "reqresp_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string text = input.c_str();  // header values end at the first zero byte

  std::string a = text;
  char *uri = nullptr, *residue = nullptr;
  get_in_brackets_full(a.data(), &uri, &residue);

  std::string b = text;
  get_bracketed_uri(b.data());

  char name[64];
  get_calleridname(text.c_str(), name, sizeof(name));

  std::string c = text;
  char *user, *pass, *hostport, *headers;
  sip_uri_params params;
  parse_uri_full(c.data(), PHONE_SIP_SCHEMES, &user, &pass, &hostport, &params, &headers, &residue);

  std::string d = text;
  char *display;
  parse_name_addr_full(d.data(), PHONE_SIP_SCHEMES, &display, &user, &pass, &hostport, &params, &headers, &residue);

  std::string e = text;
  parse_name_addr_full(e.data(), PHONE_SIP_SCHEMES, nullptr, nullptr, nullptr, &hostport, nullptr, nullptr, nullptr);

  std::string f = text;
  char *transport;
  parse_uri_transport(f.data(), nullptr, &user, &pass, &hostport, &transport);

  // Compare the two halves of the input with each other.
  std::string first = text.substr(0, text.size() / 2), second = text.substr(text.size() / 2);
  sip_uri_compare(first.c_str(), second.c_str());
  sip_uri_params_compare(first.c_str(), second.c_str());
  sip_uri_headers_compare(first.c_str(), second.c_str());
  return 0;
}
