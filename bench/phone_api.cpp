// What a phone API call costs end to end in one host process: an encrypted CorvaneRequest asking
// getList for a page of 50 from a mailbox of 1,000 messages is taken off the receive queue,
// decrypted, authenticated, parsed, answered from a store snapshot and its encrypted reply
// queued; against the same AES and base64 work (the request decrypted, a reply of the same size
// encrypted) done directly with OpenSSL. Prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_module.h"
#include "bench_pairs.h"
#include "cert_factory.h"
#include "corvane/lock.h"
#include "corvane/message.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_cipher.h"
#include "phone_handlers.h"
#include "phone_main.h"
#include "phone_message.h"
#include "phone_methods.h"
#include "phone_msg.h"
#include "phone_network_handler2.h"
#include "phone_protocol.h"
#include "phone_settings.h"
#include "phone_users.h"

namespace {

constexpr int kMessages = 1000;
constexpr const char *kRequest =
    "X-Moravi-AppServer-Digest-Auth=alice:1234\r\n"
    "{\"request\": {\"method\": \"kestrelux.users.voicemail.getList\", \"parameters\": {\"account_id\": \"6001\", "
    "\"folder\": \"\", \"sort_order\": \"DESC\", \"sort_field\": \"date\", \"items_per_page\": \"50\", "
    "\"page_number\": \"7\"}}}";

struct bench_host {
  cvtest::host_fixture host;
  phone_support::cert_factory certs;
  phone_support::key_and_cert phone = certs.issue_rsa("bench-phone");
  bench_host() {
    bench_module::start_phone_api(host, certs,
                                  "[general]\nmessage_context=tova_message_context\n"
                                  "[alice]\ntype=phone\nline=6001\npin=1234\n[6001]\ntype=line\nmailbox=6001@default\n",
                                  "[general]\n[default]\n6001 => 1\n");
    const char *folders[] = {"INBOX", "Old", "Work", "Family"};
    for (int i = 0; i < kMessages; ++i) {
      cvtest::clock_set(1798329600 + i);
      cvtest::cli(std::string("voicemail deposit 6001 ") + folders[i % 4] + " 0 \"Caller " + std::to_string(i) +
                  "\" <" + std::to_string(5550000 + i) + ">");
    }
    cvtest::clock_restore_real();
  }
};

bench_host &env() {
  static bench_host h;
  return h;
}

std::pair<std::string, std::string> open_session() {
  auto session = bench_module::open_session(env().phone);
  cvtest::msg_records_clear();
  return session;
}

// The reply body the front end gives this request, as the module encrypts it.
std::string reply_plaintext() {
  phone_msg_incoming request{};
  request.body = cvn_str_create(256);
  cvn_str_append_bytes(&request.body, kRequest, strlen(kRequest));
  phone_msg_outgoing_ptr reply(phone_msg_outgoing_alloc());
  handle_request_corvane(&request, reply.get());
  cvn_str_free(request.body);
  return std::string(reply->body, static_cast<size_t>(reply->body_len));
}

struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// The direct form of one call's cryptography: decode and decrypt the request, encrypt and encode
// the reply.
void direct_crypto(const std::string &password, const phone_support::msg_salt &salt, const std::string &b64,
                   const std::string &reply) {
  unsigned char key[32], iv[16], s[8];
  memcpy(s, salt.data(), 8);
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), s, reinterpret_cast<const unsigned char *>(password.data()),
                 static_cast<int>(password.size()), 1, key, iv);
  std::vector<unsigned char> decoded(b64.size()), plain(b64.size() + 32);
  int dlen = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                             static_cast<int>(b64.size()));
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> c(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_DecryptUpdate(c.get(), plain.data(), &n, decoded.data(), dlen - dlen % 16);
  EVP_DecryptFinal_ex(c.get(), plain.data() + n, &m);
  RAND_bytes(s, 8);
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), s, reinterpret_cast<const unsigned char *>(password.data()),
                 static_cast<int>(password.size()), 1, key, iv);
  std::vector<unsigned char> out(reply.size() + 32);
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(c.get(), out.data(), &n, reinterpret_cast<const unsigned char *>(reply.data()),
                    static_cast<int>(reply.size()));
  EVP_EncryptFinal_ex(c.get(), out.data() + n, &m);
  std::vector<unsigned char> text(4 * (out.size() / 3 + 2));
  EVP_EncodeBlock(text.data(), out.data(), n + m);
  benchmark::DoNotOptimize(text.data());
}

void BM_GetListPageOf50(benchmark::State &state) {
  auto [session, password] = open_session();
  const std::string reply = reply_plaintext();
  auto salt = phone_support::random_salt();
  const std::string salt_text = phone_support::salt_text(salt);
  const std::string body =
      phone_support::base64_encode(phone_support::aes_encrypt(phone_support::derive_key_iv(password, salt), kRequest));
  bench_pairs::run_paired(
      state,
      {{"module", [&] { bench_module::dispatch_encrypted(PHONE_REQ_CORVANE, "api", session, salt_text, body); }},
       {"direct", [&] { direct_crypto(password, salt, body, reply); }}},
      64);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_GetListPageOf50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
