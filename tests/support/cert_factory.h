// Certificates for test phones, made in memory: a self-signed RSA CA, RSA or EC phone
// certificates signed by it, and certificates from a second, untrusted CA. Texts are PEM
// (certificates X.509 v3, keys unencrypted PKCS#8) and can be written to files.
//
//   phone_support::cert_factory certs;               // makes the CA
//   std::string setting = certs.ca_pem_base64();     // what the server is told to trust
//   auto phone = certs.issue_rsa("phone-1");          // phone.cert_pem, phone.key_pem
//   auto stranger = certs.issue_from_other_ca("x");  // does not verify against ca()
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace phone_support {

struct key_and_cert {
  std::string common_name;
  std::string cert_pem;
  std::string key_pem;
};

// Validity relative to now, in days (negative: in the past).
struct cert_validity {
  long not_before_days = -1;
  long not_after_days = 365;
};

class cert_factory {
 public:
  // Makes the CA: RSA of `ca_bits`, self-signed, basicConstraints CA:TRUE.
  explicit cert_factory(std::string_view ca_common_name = "Moravi Test CA", int ca_bits = 2048);
  ~cert_factory();
  cert_factory(cert_factory &&) noexcept;
  cert_factory &operator=(cert_factory &&) noexcept;

  const key_and_cert &ca() const;
  // The CA certificate's PEM text in base64 (one line): the form the server's setting takes.
  std::string ca_pem_base64() const;

  // A phone certificate with an RSA key of `bits`, signed by the CA.
  key_and_cert issue_rsa(std::string_view common_name, int bits = 2048, cert_validity validity = {}) const;
  // Another phone certificate, signed by the CA, for the key of `holder` (one of this factory's
  // certificates): a certificate of its own for each of many phones without a key made for each.
  key_and_cert issue_rsa_for_key_of(std::string_view common_name, const key_and_cert &holder) const;
  // A phone certificate with an EC key (P-256), signed by the CA.
  key_and_cert issue_ec(std::string_view common_name) const;
  // An RSA phone certificate signed by another CA (made once per factory), never by ca().
  key_and_cert issue_from_other_ca(std::string_view common_name, int bits = 2048);
  const key_and_cert &other_ca();

 private:
  struct authority;
  std::unique_ptr<authority> ca_;
  std::unique_ptr<authority> other_;
};

// True when `cert_pem` verifies against a store holding only `ca_pem`.
bool cert_verifies(std::string_view ca_pem, std::string_view cert_pem);

// Writes a text to a file with mode 0600 (it may be a private key). Throws std::runtime_error.
void write_private_file(const std::string &path, std::string_view text);

}  // namespace phone_support
