#include "test_certs.h"

namespace phone_support {

shared_certificates &test_certs() {
  static shared_certificates *certs = new shared_certificates;
  return *certs;
}

const std::vector<std::string> &other_phone_certs() {
  static const std::vector<std::string> *certs = [] {
    auto *made = new std::vector<std::string>;
    for (int i = 0; i < 300; ++i) made->push_back(test_certs().factory.issue_ec("phone-" + std::to_string(i)).cert_pem);
    return made;
  }();
  return *certs;
}

}  // namespace phone_support
