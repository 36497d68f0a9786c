// What the module's own work costs on top of the cryptography a phone exchange cannot avoid:
// (a) an encrypted PingRequest taken off the receive queue, admitted, decrypted, dispatched and
// its encrypted reply queued, against the same AES and base64 work done directly with OpenSSL
// and against the floor of that work (algorithms fetched once, contexts and salts reused);
// (b) a handshake of a new phone and of a returning one (certificate verification, session,
// common password wrapped under RSA, answer queued) against the same verification and RSA wrap
// done directly. Each prints the rates and their ratios (how many times the cost of the later
// step the earlier one takes), timed in one loop. The ping's time through the module is printed
// with the parts of it spent in the module's code and in the host's, sampled in a run of its own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_module.h"
#include "bench_pairs.h"
#include "bench_share.h"
#include "cert_factory.h"
#include "corvane/lock.h"
#include "corvane/message.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_main.h"
#include "phone_message.h"
#include "phone_msg.h"
#include "phone_network_handler2.h"
#include "phone_protocol.h"
#include "phone_settings.h"

namespace {

using bench_pairs::clock_type;
using bench_pairs::run_paired;

struct bench_host {
  cvtest::host_fixture host;
  phone_support::cert_factory certs;
  phone_support::key_and_cert phone = certs.issue_rsa("bench-phone");
  bench_host() {
    host.write_config("res_moravi_phone.conf", "[general]\nmessage_context=tova_message_context\n");
    bench_module::start_host(host);
    load_config();
    bench_module::start_messaging(certs);
  }
};

bench_host &env() {
  static bench_host h;
  return h;
}

// The session id and common password of a handshake through the read path.
std::pair<std::string, std::string> open_session() { return bench_module::open_session(env().phone); }

// The direct form of one ping's cryptography, as an application would write it without care for
// its cost: decode and decrypt the request body, encrypt and encode "empty body", with the
// algorithms looked up and a context made at every use.
void direct_ping_crypto(const std::string &password, const std::string &salt_text, const std::string &b64) {
  unsigned char salt[8], key[32], iv[16];
  auto raw_salt = phone_support::parse_salt(salt_text);
  memcpy(salt, raw_salt->data(), 8);
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), salt, reinterpret_cast<const unsigned char *>(password.data()),
                 static_cast<int>(password.size()), 1, key, iv);
  unsigned char decoded[256], plain[256 + 32], out[64];
  int dlen =
      EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, m = 0;
  EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_DecryptUpdate(c.get(), plain, &n, decoded, dlen - dlen % 16);
  EVP_DecryptFinal_ex(c.get(), plain + n, &m);
  RAND_bytes(salt, 8);
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), salt, reinterpret_cast<const unsigned char *>(password.data()),
                 static_cast<int>(password.size()), 1, key, iv);
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(c.get(), out, &n, reinterpret_cast<const unsigned char *>("empty body"), 10);
  EVP_EncryptFinal_ex(c.get(), out + n, &m);
  char text[128];
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), out, n + m);
  benchmark::DoNotOptimize(text);
}

// The floor: the same bytes with AES-128-CBC and SHA-1 fetched once, their contexts reused, and
// salts drawn 64 bytes at a time. Nothing a ping does can cost less than this.
class floor_ping_crypto {
 public:
  floor_ping_crypto()
      : cipher_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
        md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
        c_(EVP_CIPHER_CTX_new()),
        d_(EVP_MD_CTX_new()) {}
  ~floor_ping_crypto() {
    EVP_CIPHER_CTX_free(c_);
    EVP_MD_CTX_free(d_);
    EVP_CIPHER_free(cipher_);
    EVP_MD_free(md_);
  }
  floor_ping_crypto(const floor_ping_crypto &) = delete;
  floor_ping_crypto &operator=(const floor_ping_crypto &) = delete;

  void run(const std::string &password, const std::string &salt_text, const std::string &b64) {
    unsigned char salt[8], key[16], iv[16];
    auto raw_salt = phone_support::parse_salt(salt_text);
    memcpy(salt, raw_salt->data(), 8);
    derive(password, salt, key, iv);
    unsigned char decoded[256], plain[256 + 32], out[64];
    int dlen =
        EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    int n = 0, m = 0;
    EVP_DecryptInit_ex(c_, EVP_CIPHER_CTX_get0_cipher(c_) ? nullptr : cipher_, nullptr, key, iv);
    EVP_DecryptUpdate(c_, plain, &n, decoded, dlen - dlen % 16);
    EVP_DecryptFinal_ex(c_, plain + n, &m);
    if (used_ == sizeof batch_) {
      RAND_bytes(batch_, sizeof batch_);
      used_ = 0;
    }
    memcpy(salt, batch_ + used_, 8);
    used_ += 8;
    derive(password, salt, key, iv);
    EVP_EncryptInit_ex(c_, nullptr, nullptr, key, iv);
    EVP_EncryptUpdate(c_, out, &n, reinterpret_cast<const unsigned char *>("empty body"), 10);
    EVP_EncryptFinal_ex(c_, out + n, &m);
    char text[128];
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), out, n + m);
    benchmark::DoNotOptimize(text);
  }

 private:
  // EVP_BytesToKey with one round of SHA-1, for a 16-byte key and a 16-byte IV.
  void derive(const std::string &password, const unsigned char *salt, unsigned char *key, unsigned char *iv) {
    unsigned char d[40];
    unsigned int len = 0;
    EVP_DigestInit_ex(d_, md_, nullptr);
    EVP_DigestUpdate(d_, password.data(), password.size());
    EVP_DigestUpdate(d_, salt, 8);
    EVP_DigestFinal_ex(d_, d, &len);
    EVP_DigestInit_ex(d_, md_, nullptr);
    EVP_DigestUpdate(d_, d, 20);
    EVP_DigestUpdate(d_, password.data(), password.size());
    EVP_DigestUpdate(d_, salt, 8);
    EVP_DigestFinal_ex(d_, d + 20, &len);
    memcpy(key, d, 16);
    memcpy(iv, d + 16, 16);
  }
  EVP_CIPHER *cipher_;
  EVP_MD *md_;
  EVP_CIPHER_CTX *c_;
  EVP_MD_CTX *d_;
  unsigned char batch_[64];
  size_t used_ = sizeof batch_;
};

// An encrypted ping through the module (handed to it by the host, taken off the receive queue,
// admitted, decrypted, dispatched, its encrypted reply queued) against the direct cryptography
// and against the floor, with the test library's message recorder paused as the shipped host has
// none. The host's making of the request from the phone's datagram is its transport's work, not
// the module's: the message is made before the timing, as the transport hands it over.
void BM_EncryptedPing(benchmark::State &state) {
  auto [session, password] = open_session();
  auto salt = phone_support::random_salt();
  const std::string salt_text = phone_support::salt_text(salt);
  const std::string body = phone_support::base64_encode(
      phone_support::aes_encrypt(phone_support::derive_key_iv(password, salt), "ping body of a phone"));
  floor_ping_crypto floor;
  // The shipped host keeps no copy of the messages it routes; the test recorder's are left out.
  cvtest::msg_records_pause(true);
  cvn_msg *request = nullptr;
  run_paired(state,
             {{"module", [&] { bench_module::handle(request); },
               [&] { request = bench_module::encrypted_request(PHONE_REQ_PING, "p", session, salt_text, body); }},
              {"direct", [&] { direct_ping_crypto(password, salt_text, body); }},
              {"floor", [&] { floor.run(password, salt_text, body); }}},
             512);
  cvtest::msg_records_pause(false);
}
BENCHMARK(BM_EncryptedPing)->Unit(benchmark::kMicrosecond);

// The same pings through the module, sampled for the module's and the host's shares of their time.
void BM_EncryptedPingShare(benchmark::State &state) {
  auto [session, password] = open_session();
  auto salt = phone_support::random_salt();
  const std::string salt_text = phone_support::salt_text(salt);
  const std::string body = phone_support::base64_encode(
      phone_support::aes_encrypt(phone_support::derive_key_iv(password, salt), "ping body of a phone"));
  cvtest::msg_records_pause(true);
  cvn_msg *request = nullptr;
  bench_share::measure_shares(
      state, 0.3, [&] { bench_module::handle(request); },
      [&] { request = bench_module::encrypted_request(PHONE_REQ_PING, "p", session, salt_text, body); },
      [] {
        cvtest::wait_msg_idle(5000);
        cvtest::msg_records_clear();
        cvtest::log_clear();
      });
  cvtest::msg_records_pause(false);
  cvtest::wait_msg_idle(5000);
  cvtest::msg_records_clear();
}
BENCHMARK(BM_EncryptedPingShare)->Iterations(1);

// The direct form of one handshake's cryptography: parse the certificate, verify it against the
// CA and wrap 40 random bytes under its RSA key.
void direct_handshake_crypto(X509 *ca, const std::string &cert_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  benchmark::DoNotOptimize(X509_verify_cert(ctx.get()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  unsigned char pass[40], out[1024];
  size_t out_len = sizeof out;
  RAND_bytes(pass, sizeof pass);
  EVP_PKEY_encrypt_init(pctx.get());
  EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(pctx.get(), out, &out_len, pass, sizeof pass);
  char text[2048];
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), out, static_cast<int>(out_len));
  benchmark::DoNotOptimize(text);
}

// A handshake through the module (verification, session, common password wrapped under RSA,
// answer queued) for a new phone (certificate bytes the module has not seen: the same certificate
// with a line of its own after it, which the PEM reader skips) and for a returning phone (the
// same bytes every time), against the direct work.
void BM_Handshake(benchmark::State &state) {
  const std::string &ca_pem = env().certs.ca().cert_pem;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  const std::string &returning = env().phone.cert_pem;
  long fresh = 0;
  auto handshake = [](const std::string &pem) {
    bench_module::inject({{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_HANDSHAKE}, {PHONE_HDR_CONTACT, bench_module::kContact}},
                         pem);
    phone_msg_incoming_unref(phone_msg_incoming_read(0));
  };
  std::string new_pem;
  run_paired(state,
             {{"new",
               [&] {
                 new_pem = returning + "new phone " + std::to_string(++fresh) + "\n";
                 handshake(new_pem);
               }},
              {"returning", [&] { handshake(returning); }},
              {"direct", [&] { direct_handshake_crypto(ca.get(), returning); }}},
             128);
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench_module::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ping = reporter.counters.find("BM_EncryptedPing");
  if (ping != reporter.counters.end() && ping->second.count("module_per_s") && ping->second.at("module_per_s") > 0)
    reporter.print_share("encrypted ping through the module", 1e6 / ping->second.at("module_per_s").value, "us",
                         "BM_EncryptedPingShare/iterations:1");
  benchmark::Shutdown();
  return 0;
}
