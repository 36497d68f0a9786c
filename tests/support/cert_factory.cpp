#include "cert_factory.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <stdexcept>

#include "phone_cipher.h"

namespace phone_support {

namespace {

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct store_free {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct store_ctx_free {
  void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
struct ext_free {
  void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};
struct bn_free {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;

[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string("cert_factory: ") + what); }

pkey_ptr make_rsa(int bits) {
  pkey_ptr k(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!k) fail("RSA key generation failed");
  return k;
}

pkey_ptr make_ec() {
  pkey_ptr k(EVP_EC_gen("P-256"));
  if (!k) fail("EC key generation failed");
  return k;
}

// Copies the bytes out because BIO_get_mem_data only points into the BIO's own buffer, which goes
// away with the BIO.
std::string bio_text(BIO *b) {
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string cert_pem(X509 *x) {
  bio_ptr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x) != 1) fail("writing a certificate failed");
  return bio_text(b.get());
}

std::string key_pem(EVP_PKEY *k) {
  bio_ptr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing a key failed");
  }
  return bio_text(b.get());
}

// The context names both certificates because "hash" is computed from the subject's public key and
// "keyid" is read from the issuer. X509_add_ext stores a copy, so the extension made here is still
// ours to free.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ext_free> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("adding an extension failed");
}

// Builds and signs a certificate for `key`; `issuer` none makes it self-signed.
x509_ptr make_cert(std::string_view cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, bool is_ca,
                   cert_validity validity) {
  x509_ptr x(X509_new());
  if (!x) fail("X509_new failed");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  std::unique_ptr<BIGNUM, bn_free> serial(BN_new());
  // At 63 bits the serial stays positive and fits in eight bytes. Being random, it keeps
  // certificates of one issuer apart without a counter.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    fail("serial number failed");
  }
  // Offsets are in seconds from now: the default -1 day becomes -86400, which puts the start in
  // the past and tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), validity.not_before_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), validity.not_after_days * 86400L);
  X509_NAME *name = X509_get_subject_name(x.get());
  std::string cn_text(cn);
  // The length of -1 makes OpenSSL look for the terminating zero, which a string_view need not
  // have; hence the copy in cn_text.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn_text.c_str()),
                                 -1, -1, 0) != 1) {
    fail("subject name failed");
  }
  // A self-signed certificate is its own signer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509 *signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  // The public key goes in before the extensions because the subject key identifier is a hash of
  // it.
  X509_set_pubkey(x.get(), key);
  if (is_ca) {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(x.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
    // Copies the signer's subject key identifier, which the CA branch above added when the signer
    // was made.
    add_ext(x.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last since the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's length, so success is any positive number, not just 1.
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing failed");
  return x;
}

}  // namespace

// A CA with its live key and certificate, kept for signing, and the same pair as PEM text, made
// once so that ca() and other_ca() can return references.
struct cert_factory::authority {
  pkey_ptr key;
  x509_ptr cert;
  key_and_cert texts;

  authority(std::string_view cn, int bits) : key(make_rsa(bits)) {
    cert = make_cert(cn, key.get(), nullptr, nullptr, true, {-1, 3650});
    texts = {std::string(cn), cert_pem(cert.get()), key_pem(key.get())};
  }

  // Only borrows subject_key: the caller keeps ownership, and the key's text is part of the
  // result.
  key_and_cert issue(std::string_view cn, EVP_PKEY *subject_key, cert_validity v) const {
    x509_ptr x = make_cert(cn, subject_key, cert.get(), key.get(), false, v);
    return {std::string(cn), cert_pem(x.get()), key_pem(subject_key)};
  }
};

cert_factory::cert_factory(std::string_view ca_common_name, int ca_bits)
    : ca_(std::make_unique<authority>(ca_common_name, ca_bits)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete authority
// type to delete it, and the header only declares that type.
cert_factory::~cert_factory() = default;
cert_factory::cert_factory(cert_factory &&) noexcept = default;
cert_factory &cert_factory::operator=(cert_factory &&) noexcept = default;

const key_and_cert &cert_factory::ca() const { return ca_->texts; }

std::string cert_factory::ca_pem_base64() const { return base64_encode(ca_->texts.cert_pem); }

key_and_cert cert_factory::issue_rsa(std::string_view common_name, int bits, cert_validity validity) const {
  pkey_ptr k = make_rsa(bits);
  return ca_->issue(common_name, k.get(), validity);
}

key_and_cert cert_factory::issue_rsa_for_key_of(std::string_view common_name, const key_and_cert &holder) const {
  bio_ptr b(BIO_new_mem_buf(holder.key_pem.data(), static_cast<int>(holder.key_pem.size())));
  pkey_ptr k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) fail("reading the holder's key failed");
  return ca_->issue(common_name, k.get(), {});
}

key_and_cert cert_factory::issue_ec(std::string_view common_name) const {
  pkey_ptr k = make_ec();
  return ca_->issue(common_name, k.get(), {});
}

const key_and_cert &cert_factory::other_ca() {
  // Made on first use, since generating an RSA key is slow. The suffix gives it a different
  // subject name from the first CA, so the two are never matched by name.
  if (!other_) other_ = std::make_unique<authority>(ca_->texts.common_name + " (untrusted)", 2048);
  return other_->texts;
}

key_and_cert cert_factory::issue_from_other_ca(std::string_view common_name, int bits) {
  // Called for its effect: it makes sure other_ exists before it is used below.
  other_ca();
  pkey_ptr k = make_rsa(bits);
  return other_->issue(common_name, k.get(), {});
}

// Text that does not parse as a certificate gives false, just like a failed check. No
// intermediates are passed, so the leaf has to chain directly to the given CA, and the check uses
// the current time: an expired leaf fails too.
bool cert_verifies(std::string_view ca_pem, std::string_view cert_pem_text) {
  auto read = [](std::string_view pem) {
    bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return x509_ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  };
  x509_ptr ca = read(ca_pem);
  x509_ptr leaf = read(cert_pem_text);
  if (!ca || !leaf) return false;
  std::unique_ptr<X509_STORE, store_free> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, store_ctx_free> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1) {
    return false;
  }
  return X509_verify_cert(ctx.get()) == 1;
}

void write_private_file(const std::string &path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  // write may take fewer bytes than offered: if it takes 1000 of 1700, the next round offers the
  // remaining 700 from offset 1000.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (close(fd) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace phone_support
