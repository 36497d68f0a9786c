// Certificates for session tests: a CA and client certificates signed by it or by another CA.
#pragma once

#include <string>
#include <vector>

namespace msgtest {

struct cert_set {
  std::string ca_pem;               // the trusted CA
  std::string client_pem;           // signed by the trusted CA
  std::string foreign_pem;          // signed by another CA
  std::vector<std::string> others;  // 300 more client certificates signed by the trusted CA
};

// Made once per program (EC keys, valid for a day from now).
const cert_set &certs();
// The base64 text of a PEM text, as the module core hands the CA over.
std::string b64(const std::string &text);

}  // namespace msgtest
