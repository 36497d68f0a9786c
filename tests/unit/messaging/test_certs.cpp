/*
 * Makes X.509 certificates in memory for session tests and keeps them as PEM text. build() creates
 * two self-signed CAs, then a client certificate under each and 300 more under the first; it runs
 * once, behind the function-local static in certs(). The private keys and X509 objects are freed
 * when build() returns, so nothing further can be signed with those keys.
 */
#include "test_certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace msgtest {
namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

pkey_ptr make_key() {
  return pkey_ptr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Null issuer and issuer_key give a self-signed certificate; otherwise pass both, or the issuer
// name and the signing key would disagree.
x509_ptr make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca) {
  x509_ptr x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME *name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (ca) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, since the signature covers the fields and extensions set above.
  X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

std::string pem(X509 *x) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

cert_set build() {
  cert_set s;
  pkey_ptr ca_key = make_key(), other_key = make_key(), client_key = make_key();
  x509_ptr ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, true);
  x509_ptr other = make_cert(other_key.get(), "Other CA", nullptr, nullptr, true);
  x509_ptr client = make_cert(client_key.get(), "phone", ca.get(), ca_key.get(), false);
  // Same key and CN as client: the issuer is what sets this one apart.
  x509_ptr foreign = make_cert(client_key.get(), "phone", other.get(), other_key.get(), false);
  s.ca_pem = pem(ca.get());
  s.client_pem = pem(client.get());
  s.foreign_pem = pem(foreign.get());
  for (int i = 0; i < 300; ++i) {
    const std::string cn = "phone-" + std::to_string(i);
    s.others.push_back(pem(make_cert(client_key.get(), cn.c_str(), ca.get(), ca_key.get(), false).get()));
  }
  return s;
}

}  // namespace

const cert_set &certs() {
  static const cert_set s = build();
  return s;
}

std::string b64(const std::string &text) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes: 4
  // bytes need 4*2+1 = 9, and resize leaves 8.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace msgtest
