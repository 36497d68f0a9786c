/*
 * Implements the phone side of the message encryption, plus the text encodings it travels in. A
 * password and a salt are hashed into an AES-128-CBC key and IV, run_cipher does both directions
 * with them, and base64 or hex turns the bytes into text. The one-shot functions chain these steps
 * for a single value, while the RSA pair wraps and unwraps short byte strings with a certificate
 * and its private key. Malformed input yields none; failures of hashing, AES encryption or the
 * random source throw.
 */
#include "phone_cipher.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace phone_support {

namespace {

struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct bio_free {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct x509_free {
  void operator()(X509 *x) const { X509_free(x); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

using sha1_digest = std::array<uint8_t, 20>;

sha1_digest sha1(std::string_view data) {
  sha1_digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("SHA-1 failed");
  }
  return out;
}

// A view, not a copy: the bytes must outlive every use of the result.
std::string_view as_text(const uint8_t *p, size_t n) { return {reinterpret_cast<const char *>(p), n}; }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for any character outside the alphabet. That includes '=', which base64_decode handles
// before calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// OpenSSL's default PKCS#7 padding is in force, so plaintext of any length works. When decrypting,
// the final step checks that padding; a wrong key therefore usually ends in none, but can by
// chance pass and give garbage.
std::optional<std::string> run_cipher(const derived_key_iv &k, std::string_view in, bool encrypt) {
  cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data(), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes when encrypting (5 bytes become 16, 16 become 32), and decrypting
  // may need one spare block, so 32 extra bytes cover both.
  std::string out(in.size() + 32, '\0');
  int n1 = 0;
  int n2 = 0;
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char *>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  // The last block is written straight after the n1 bytes already produced; n1 + n2 is then the
  // true length.
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

// The same scheme as OpenSSL's EVP_BytesToKey with SHA-1 and one round: d1 = SHA1(password +
// salt), d2 = SHA1(d1 + password + salt). Of the 40 bytes, the first 16 are the key and the next
// 16 the IV, which takes the last 4 bytes of d1 and the first 12 of d2. Both sides must cut them
// alike or nothing decrypts.
derived_key_iv derive_key_iv(std::string_view password, const msg_salt &salt) {
  std::string pw_salt(password);
  pw_salt.append(as_text(salt.data(), salt.size()));
  sha1_digest d1 = sha1(pw_salt);
  sha1_digest d2 = sha1(std::string(as_text(d1.data(), d1.size())) + pw_salt);
  derived_key_iv out{};
  std::copy(d1.begin(), d1.begin() + 16, out.key.begin());
  std::copy(d1.begin() + 16, d1.end(), out.iv.begin());
  std::copy(d2.begin(), d2.begin() + 12, out.iv.begin() + 4);
  return out;
}

std::string aes_encrypt(const derived_key_iv &k, std::string_view plaintext) {
  auto out = run_cipher(k, plaintext, true);
  if (!out) throw std::runtime_error("AES encryption failed");
  return *out;
}

std::optional<std::string> aes_decrypt(const derived_key_iv &k, std::string_view ciphertext) {
  // Padded CBC output is at least one block and always whole blocks, so any other length cannot be
  // ciphertext.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  return run_cipher(k, ciphertext, false);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through uint8_t stops sign extension, where a char of 0xff would otherwise set all the
  // upper bits of v.
  auto byte = [&](size_t j) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[j])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // Takes six bits at a time from the top: "Man" is 0x4D616E, which splits into 19, 22, 5, 46
    // and gives "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  // Leftover bytes are padded with zero bits on the right: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whitespace is dropped first, so line-wrapped text decodes too. Empty text decodes to an empty
// string, not to none.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      int d = 0;
      if (c == '=') {
        // Padding only in the last group's final one or two places.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        // Once padding has begun, nothing but padding may follow, so "TQ=x" is refused.
        if (pad > 0) return std::nullopt;
        d = b64_value(c);
        if (d < 0) return std::nullopt;
      }
      // A '=' shifts in six zero bits, which keeps the real bytes in place: "TWE=" gives 0x4D6100,
      // and with pad 1 only the first two bytes are written out.
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned, so that bytes from 0x80 up do not give a negative index into kHex.
    auto b = static_cast<uint8_t>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Takes upper and lower case digits. "4D" gives 4 << 4 | 13 = 77, the letter M; an odd length or
// any other character gives none.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

msg_salt random_salt() {
  msg_salt s{};
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) throw std::runtime_error("no random bytes");
  return s;
}

std::string salt_text(const msg_salt &salt) { return hex_encode(as_text(salt.data(), salt.size())); }

std::optional<msg_salt> parse_salt(std::string_view text) {
  // Sixteen digits decode to exactly eight bytes, so this check also bounds the copy into the
  // fixed-size salt below.
  if (text.size() != 16) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  msg_salt s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

std::string encrypt_one_shot(std::string_view password, const msg_salt &salt, std::string_view value) {
  return base64_encode(aes_encrypt(derive_key_iv(password, salt), value));
}

// None covers both bad base64 and ciphertext that does not decrypt.
std::optional<std::string> decrypt_one_shot(std::string_view password, const msg_salt &salt, std::string_view b64) {
  auto ct = base64_decode(b64);
  if (!ct) return std::nullopt;
  return aes_decrypt(derive_key_iv(password, salt), *ct);
}

std::optional<std::string> rsa_unwrap_b64(std::string_view key_pem, std::string_view b64) {
  auto ct = base64_decode(b64);
  if (!ct || ct->empty()) return std::nullopt;
  bio_ptr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return std::nullopt;
  pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The padding mode set below exists only for RSA, so an EC key is turned away here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  auto in = reinterpret_cast<const unsigned char *>(ct->data());
  size_t out_len = 0;
  // With no output buffer this call only reports the largest possible size. The second call
  // decrypts and sets out_len to the real length, which is usually smaller, hence the resize.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ct->size()) != 1) return std::nullopt;
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &out_len, in, ct->size()) != 1) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

std::optional<std::string> rsa_wrap_b64(std::string_view cert_pem, std::string_view bytes) {
  bio_ptr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!bio) return std::nullopt;
  x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  // Borrowed from the certificate: it must not be freed here, and cert has to stay alive while the
  // key is in use.
  EVP_PKEY *key = X509_get0_pubkey(cert.get());
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  auto in = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t out_len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, bytes.size()) != 1) return std::nullopt;
  std::string out(out_len, '\0');
  // PKCS#1 v1.5 padding needs 11 bytes of the modulus, so a 2048-bit key takes at most 256 - 11 =
  // 245 bytes; longer input fails here and gives none.
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &out_len, in, bytes.size()) != 1) {
    return std::nullopt;
  }
  out.resize(out_len);
  return base64_encode(out);
}

}  // namespace phone_support
