// The certificates the tests of one program share: the factory whose CA the module is told to
// trust, an RSA and an EC phone certificate that CA signed, and a phone certificate from another
// CA. Made on first use, never destroyed, so that threads still running at exit may read them.
#pragma once

#include "cert_factory.h"

namespace phone_support {

struct shared_certificates {
  cert_factory factory;
  key_and_cert rsa_phone = factory.issue_rsa("phone-1");
  key_and_cert ec_phone = factory.issue_ec("ec-phone");
  key_and_cert stranger = factory.issue_from_other_ca("stranger");
};

shared_certificates &test_certs();

}  // namespace phone_support
