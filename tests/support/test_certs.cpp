/*
 * Builds the shared certificates on the first call and hands later callers the same object.
 */
#include "test_certs.h"

namespace phone_support {

shared_certificates &test_certs() {
  static shared_certificates *certs = new shared_certificates;
  return *certs;
}

}  // namespace phone_support
