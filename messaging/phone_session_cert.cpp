// The trusted CA certificate and the verification of the phones' client certificates against it.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/logger.h"
#include "corvane/utils.h"
#include "phone_message.h"
#include "phone_session.h"

namespace {

constexpr int CA_CERT_MAX = 2047;
constexpr const char *CLIENT_CERT_NULL_TEXT = "clientCert null";
// RSA client keys shorter than this are refused like certificates that do not verify: a
// common password wrapped under them could be recovered.
constexpr int RSA_KEY_BITS_MIN = 1024;

// Written once before the service thread starts (the first certificate handed over wins), freed
// at unload; read afterwards without a lock.
std::atomic<char *> trusted_ca_cert{nullptr};
// The store that holds the parsed CA certificate (empty when its text does not parse), built once
// with trusted_ca_cert and freed with it. Verifications share it: OpenSSL only reads a store
// while verifying against it.
std::atomic<X509_STORE *> trusted_store{nullptr};
// Whether the store holds a CA certificate; without one every handshake fails, which is said
// once a streak (until the certificate is freed at unload).
std::atomic<bool> trusted_ca_usable{false};
std::atomic<bool> unusable_ca_reported{false};
constexpr const char *NO_USABLE_CA_TEXT =
    "Phones cannot be served: no usable trusted CA certificate was loaded, so every handshake is refused "
    "until the module is loaded again with one.\n";

// Returning phones present the same certificate bytes at every handshake: the parsed form of the
// most recent ones is kept (by exact PEM text, least recently used dropped first), so only the
// verification itself runs again.
constexpr size_t PARSED_CERT_CACHE_MAX = 1024;

struct bio_free {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct store_free {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct store_ctx_free {
  void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};

// Supplies no pass phrase, so encrypted PEM texts are not read.
int phone_msg_no_password_cb(char *, int, int, void *) { return 0; }

std::unique_ptr<X509, phone_x509_free> read_cert(const char *pem, size_t len) {
  std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  if (!bio) return nullptr;
  return std::unique_ptr<X509, phone_x509_free>(
      PEM_read_bio_X509(bio.get(), nullptr, phone_msg_no_password_cb, nullptr));
}

std::unique_ptr<X509, phone_x509_free> up_ref(X509 *x) {
  if (x) X509_up_ref(x);
  return std::unique_ptr<X509, phone_x509_free>(x);
}

class parsed_cert_cache {
 public:
  // The parsed certificate of `pem` as a new reference; parsed (and kept) when not known.
  std::unique_ptr<X509, phone_x509_free> get(const std::string_view pem) {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = by_pem_.find(pem);
      if (it != by_pem_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return up_ref(it->second->cert.get());
      }
    }
    std::unique_ptr<X509, phone_x509_free> parsed = read_cert(pem.data(), pem.size());
    if (!parsed) return parsed;
    std::lock_guard<std::mutex> g(lock_);
    if (by_pem_.find(pem) != by_pem_.end()) return parsed;
    order_.push_front(entry{std::string(pem), up_ref(parsed.get())});
    by_pem_.emplace(order_.front().pem, order_.begin());
    if (order_.size() > PARSED_CERT_CACHE_MAX) {
      by_pem_.erase(order_.back().pem);
      order_.pop_back();
    }
    return parsed;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    by_pem_.clear();
    order_.clear();
  }

 private:
  struct entry {
    std::string pem;
    std::unique_ptr<X509, phone_x509_free> cert;
  };
  std::mutex lock_;
  std::list<entry> order_;                                                   // most recently used first
  std::unordered_map<std::string_view, std::list<entry>::iterator> by_pem_;  // keys view order_'s texts
};

parsed_cert_cache &cert_cache() {
  static parsed_cert_cache cache;
  return cache;
}

// A store holding the CA certificate of `ca` when it parses (`has_ca` then set), else an empty
// store.
X509_STORE *build_store(const char *ca, bool &has_ca) {
  std::unique_ptr<X509_STORE, store_free> store(X509_STORE_new());
  if (!store) return nullptr;
  std::unique_ptr<X509, phone_x509_free> ca_x509 = read_cert(ca, strlen(ca));
  if (ca_x509 && X509_STORE_add_cert(store.get(), ca_x509.get()) == 1) has_ca = true;
  return store.release();
}

}  // namespace

int phone_message_set_cert(const char *cert_b64) {
  if (trusted_ca_cert.load() || !cert_b64) return 0;
  std::vector<unsigned char> decoded(CA_CERT_MAX + 1, 0);
  cvn_base64decode(decoded.data(), cert_b64, CA_CERT_MAX);
  char *copy = strdup(reinterpret_cast<const char *>(decoded.data()));
  if (!copy) {
    cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, __func__, __LINE__, __FILE__);
    return 0;
  }
  bool has_ca = false;
  X509_STORE *store = *copy ? build_store(copy, has_ca) : nullptr;
  char *expected = nullptr;
  if (!trusted_ca_cert.compare_exchange_strong(expected, copy)) {
    free(copy);
    X509_STORE_free(store);
    return 0;
  }
  trusted_ca_usable.store(has_ca);
  X509_STORE_free(trusted_store.exchange(store));
  return 0;
}

const char *phone_message_trusted_ca_cert(void) { return trusted_ca_cert.load(); }

void phone_message_free_cert(void) {
  X509_STORE_free(trusted_store.exchange(nullptr));
  free(trusted_ca_cert.exchange(nullptr));
  trusted_ca_usable.store(false);
  unusable_ca_reported.store(false);
  cert_cache().clear();
}

int session_verify_cert(phone_session *s, const char *pem) {
  if (!s || !pem) return 0;
  X509_STORE *store = trusted_store.load();
  if (!store || !trusted_ca_usable.load()) {
    if (!unusable_ca_reported.exchange(true)) cvn_log(LOG_ERROR, "%s", NO_USABLE_CA_TEXT);
    return 0;
  }

  std::unique_ptr<X509, phone_x509_free> client_x509 = cert_cache().get(pem);
  std::unique_ptr<X509_STORE_CTX, store_ctx_free> ctx(X509_STORE_CTX_new());
  if (!ctx) return 0;
  if (!client_x509) {
    cvn_log(LOG_WARNING, "%s", CLIENT_CERT_NULL_TEXT);
    return 0;
  }
  if (X509_STORE_CTX_init(ctx.get(), store, client_x509.get(), nullptr) != 1) return 0;
  int res = X509_verify_cert(ctx.get()) == 1 ? 1 : 0;
  EVP_PKEY *key = X509_get0_pubkey(client_x509.get());
  if (key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) < RSA_KEY_BITS_MIN) res = 0;
  s->client_x509 = std::move(client_x509);
  return res;
}
