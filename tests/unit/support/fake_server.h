// A stand-in server on a loopback UDP socket for exercising the phone client: it answers every
// MESSAGE with 202, records what it received, and sends back whatever its handler returns.
// Keys are derived with the library's own EVP_BytesToKey here, independently of the phone code.
#pragma once

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "phone_cipher.h"
#include "sip_text.h"

namespace fake_server_test {

using phone_support::sip_message;

// Key and IV as the server derives them: EVP_BytesToKey, SHA-1, one iteration.
inline phone_support::derived_key_iv server_key(std::string_view password, const phone_support::msg_salt &salt) {
  unsigned char key[32];
  unsigned char iv[16];
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), salt.data(), reinterpret_cast<const unsigned char *>(password.data()),
                 static_cast<int>(password.size()), 1, key, iv);
  phone_support::derived_key_iv out{};
  std::copy(key, key + 16, out.key.begin());
  std::copy(iv, iv + 16, out.iv.begin());
  return out;
}

// Encrypts `pieces` as one cipher stream, one base64 text per piece of exactly the ciphertext
// produced while that piece was fed, as the server sends multi-part replies.
inline std::vector<std::string> stream_encrypt(const phone_support::derived_key_iv &k,
                                               const std::vector<std::string> &pieces) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data());
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string ct(pieces[i].size() + 32, '\0');
    int n = 0;
    int f = 0;
    auto *o = reinterpret_cast<unsigned char *>(ct.data());
    EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char *>(pieces[i].data()),
                      static_cast<int>(pieces[i].size()));
    if (i + 1 == pieces.size()) EVP_EncryptFinal_ex(ctx, o + n, &f);
    ct.resize(static_cast<size_t>(n + f));
    out.push_back(phone_support::base64_encode(ct));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class server {
 public:
  struct part_out {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using handler = std::function<std::vector<std::string>(const sip_message &)>;  // datagrams to send

  server() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      throw std::runtime_error("fake server: bind failed");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~server() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  uint16_t port() const { return port_; }
  void set_handler(handler h) {
    std::lock_guard g(mu_);
    handler_ = std::move(h);
  }
  // Ignores the first `n` requests entirely (no answer), to make the phone retransmit.
  void drop_first(int n) {
    std::lock_guard g(mu_);
    drop_ = n;
  }
  std::vector<sip_message> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<sip_message> responses() const {
    std::lock_guard g(mu_);
    return responses_;
  }

  // A MESSAGE to the phone at `to` (its Contact host:port) carrying the given parts' headers.
  static std::string message_to(const std::string &to, int n, const part_out &p) {
    sip_message m;
    m.method = "MESSAGE";
    m.request_uri = "sip:" + to;
    m.headers = {{"Via", "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKsrv" + std::to_string(n)},
                 {"From", "<sip:proxy@127.0.0.1>;tag=srv"},
                 {"To", "<sip:" + to + ">"},
                 {"Call-ID", "srv-" + std::to_string(n)},
                 {"CSeq", std::to_string(n) + " MESSAGE"}};
    m.headers.insert(m.headers.end(), p.headers.begin(), p.headers.end());
    m.body = p.body;
    return phone_support::sip_write(m);
  }

 private:
  void loop() {
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n <= 0) continue;
      auto m = phone_support::sip_parse(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!m) continue;
      handler h;
      {
        std::lock_guard g(mu_);
        if (!m->is_request) {
          responses_.push_back(*m);
          continue;
        }
        if (drop_ > 0) {
          --drop_;
          continue;
        }
        requests_.push_back(*m);
        h = handler_;
      }
      sip_message resp = phone_support::sip_make_response(*m, 202, "Accepted", "srvtag");
      std::string r = phone_support::sip_write(resp);
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      if (!h) continue;
      for (const std::string &d : h(*m)) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  handler handler_;                     // guarded by mu_
  int drop_ = 0;                        // guarded by mu_
  std::vector<sip_message> requests_;   // guarded by mu_
  std::vector<sip_message> responses_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace fake_server_test
