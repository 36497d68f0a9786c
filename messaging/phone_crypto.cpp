// The cipher operations of the phone protocol and of the session store.
#include "phone_crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "corvane/utils.h"
#include "phone_file_version.h"
#include "phone_secret_buffer.h"
#include "phone_utils.h"

PHONE_FILE_VERSION("phone_crypto.cpp", "$Revision: 275 $")

namespace {

constexpr const char *HEX_TOO_LONG_TEXT = "hex string is too long\n";

bool has_key(const phone_crypto_ctx *ctx) { return ctx && ctx->key_material_len > 0; }

template <typename T, void (*Free)(T *)>
struct fetched_free {
  void operator()(T *p) const { Free(p); }
};

// AES-128-CBC and SHA-1 are fetched from the providers once for the process: a fetch searches the
// provider tables and costs more than the cipher work of a whole ping.
const EVP_CIPHER *aes_128_cbc() {
  static const std::unique_ptr<EVP_CIPHER, fetched_free<EVP_CIPHER, EVP_CIPHER_free>> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  return cipher.get();
}

const EVP_MD *sha1() {
  static const std::unique_ptr<EVP_MD, fetched_free<EVP_MD, EVP_MD_free>> md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  return md.get();
}

// Derives key and IV from the key material and the salt, as EVP_BytesToKey does with one round of
// SHA-1 for AES-128-CBC: D1 = SHA1(material || salt), D2 = SHA1(D1 || material || salt); the key is
// the first 16 bytes of D1 || D2, the IV the next 16. True on success.
bool derive(phone_crypto_ctx *ctx) {
  constexpr size_t KEY_LEN = 16, IV_LEN = 16;
  const EVP_MD *md = sha1();
  if (!md) return false;
  if (!ctx->md_ctx) ctx->md_ctx.reset(EVP_MD_CTX_new());
  EVP_MD_CTX *m = ctx->md_ctx.get();
  if (!m) return false;
  const size_t len = static_cast<size_t>(std::clamp(ctx->key_material_len, 0, PHONE_CRYPTO_KEY_MATERIAL_MAX));
  unsigned char blocks[2 * EVP_MAX_MD_SIZE];
  unsigned int first = 0, second = 0;
  bool ok = EVP_DigestInit_ex(m, md, nullptr) == 1 && EVP_DigestUpdate(m, ctx->key_material, len) == 1 &&
            EVP_DigestUpdate(m, ctx->salt, PHONE_CRYPTO_SALT_LEN) == 1 && EVP_DigestFinal_ex(m, blocks, &first) == 1 &&
            EVP_DigestInit_ex(m, md, nullptr) == 1 && EVP_DigestUpdate(m, blocks, first) == 1 &&
            EVP_DigestUpdate(m, ctx->key_material, len) == 1 &&
            EVP_DigestUpdate(m, ctx->salt, PHONE_CRYPTO_SALT_LEN) == 1 &&
            EVP_DigestFinal_ex(m, blocks + first, &second) == 1 && first + second >= KEY_LEN + IV_LEN;
  if (ok) {
    memcpy(ctx->derived_key, blocks, KEY_LEN);
    memcpy(ctx->derived_iv, blocks + KEY_LEN, IV_LEN);
  }
  OPENSSL_cleanse(blocks, sizeof blocks);
  return ok;
}

// Starts an operation in the given direction (1 encrypt, 0 decrypt). 1 or -1. The cipher context
// keeps its cipher between operations, so a new operation only sets the key and IV.
int start(phone_crypto_ctx *ctx, int enc) {
  ctx->running = -1;
  if (!ctx->cipher_ctx) ctx->cipher_ctx.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX *c = ctx->cipher_ctx.get();
  const EVP_CIPHER *cipher = aes_128_cbc();
  if (!c || !cipher || !derive(ctx)) return -1;
  const EVP_CIPHER *current = EVP_CIPHER_CTX_get0_cipher(c);
  if (EVP_CipherInit_ex(c, current == cipher ? nullptr : cipher, nullptr, ctx->derived_key, ctx->derived_iv, enc) !=
      1) {
    EVP_CIPHER_CTX_reset(c);
    return -1;
  }
  ctx->running = enc;
  return 1;
}

// Whether an operation in that direction runs on the context.
bool running(const phone_crypto_ctx *ctx, int enc) { return ctx->cipher_ctx && ctx->running == enc; }

int update(const unsigned char *in, int inlen, unsigned char *out, int *outlen, phone_crypto_ctx *ctx, int enc) {
  if (!running(ctx, enc) || inlen < 0 || (inlen > 0 && (!in || !out))) return -1;
  int n = 0;
  if (EVP_CipherUpdate(ctx->cipher_ctx.get(), out, &n, in, inlen) != 1) return -1;
  if (outlen) *outlen = n;
  return n;
}

int finish(unsigned char *out, int *outlen, phone_crypto_ctx *ctx, int enc) {
  if (!running(ctx, enc) || !out) return -1;
  int n = 0;
  // A decryption whose padding does not check out writes nothing; an encryption cannot fail here
  // unless the library does.
  bool ok = EVP_CipherFinal_ex(ctx->cipher_ctx.get(), out, &n) == 1;
  ctx->running = -1;
  if (!ok) {
    if (enc) return -1;
    n = 0;
  }
  if (outlen) *outlen = n;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

phone_crypto_ctx::~phone_crypto_ctx() {
  OPENSSL_cleanse(key_material, sizeof(key_material));
  OPENSSL_cleanse(derived_key, sizeof(derived_key));
  OPENSSL_cleanse(derived_iv, sizeof(derived_iv));
}

void phone_crypto_set_key_material(phone_crypto_ctx *ctx, const unsigned char *bytes, int len) {
  phone_crypto_clear_key_material(ctx);
  len = std::clamp(len, 0, PHONE_CRYPTO_KEY_MATERIAL_MAX);
  if (len > 0 && bytes) {
    memcpy(ctx->key_material, bytes, static_cast<size_t>(len));
    ctx->key_material_len = len;
  }
}

void phone_crypto_clear_key_material(phone_crypto_ctx *ctx) {
  OPENSSL_cleanse(ctx->key_material, sizeof(ctx->key_material));
  ctx->key_material_len = 0;
}

int phone_crypto_new_salt(phone_crypto_ctx *ctx) {
  // Salts are drawn from the random source eight at a time; each is handed out once and its bytes
  // are wiped from the batch as they go.
  constexpr size_t BATCH = 8 * PHONE_CRYPTO_SALT_LEN;
  static std::mutex lock;
  static unsigned char batch[BATCH];
  static size_t used = BATCH;  // guarded by lock
  std::lock_guard<std::mutex> guard(lock);
  if (used == BATCH) {
    if (RAND_bytes(batch, static_cast<int>(BATCH)) != 1) {
      OPENSSL_cleanse(batch, BATCH);
      return 0;
    }
    used = 0;
  }
  memcpy(ctx->salt, batch + used, PHONE_CRYPTO_SALT_LEN);
  OPENSSL_cleanse(batch + used, PHONE_CRYPTO_SALT_LEN);
  used += PHONE_CRYPTO_SALT_LEN;
  return 1;
}

void phone_crypto_salt_hex(const unsigned char *salt, char *out) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  for (int i = 0; i < PHONE_CRYPTO_SALT_LEN; i++) {
    out[2 * i] = DIGITS[salt[i] >> 4];
    out[2 * i + 1] = DIGITS[salt[i] & 0x0f];
  }
  out[2 * PHONE_CRYPTO_SALT_LEN] = '\0';
}

int phone_crypto_encrypt_init(phone_crypto_ctx *ctx) {
  if (!has_key(ctx)) return -1;
  return start(ctx, 1);
}

int phone_crypto_encrypt_update(const unsigned char *in, int inlen, unsigned char *out, int *outlen,
                                phone_crypto_ctx *ctx) {
  if (!has_key(ctx)) return -1;
  return update(in, inlen, out, outlen, ctx, 1);
}

int phone_crypto_encrypt_final(unsigned char *out, int *outlen, phone_crypto_ctx *ctx) {
  if (!has_key(ctx)) return -1;
  return finish(out, outlen, ctx, 1);
}

int phone_crypto_decrypt_init(phone_crypto_ctx *ctx) { return ctx ? start(ctx, 0) : -1; }

int phone_crypto_decrypt_update(const unsigned char *in, int inlen, unsigned char *out, int *outlen,
                                phone_crypto_ctx *ctx) {
  return ctx ? update(in, inlen, out, outlen, ctx, 0) : -1;
}

int phone_crypto_decrypt_final(unsigned char *out, int *outlen, phone_crypto_ctx *ctx) {
  return ctx ? finish(out, outlen, ctx, 0) : -1;
}

int set_hex(char *in, unsigned char *out, int n) {
  if (!in || !out || n < 0) return 0;
  size_t len = strlen(in);
  if (len > 2 * static_cast<size_t>(n)) {
    cvn_log(LOG_WARNING, "%s", HEX_TOO_LONG_TEXT);
    return 0;
  }
  memset(out, 0, static_cast<size_t>(n));
  for (size_t i = 0; i < len; i++) {
    char c = in[i];
    in[i] = '\0';
    int v = hex_value(c);
    if (v < 0) return 0;
    out[i / 2] |= static_cast<unsigned char>((i % 2 == 0) ? (v << 4) : v);
  }
  return 1;
}

int phone_crypto_decrypt_b64(const char *salt_text, const char *text, char *out, int size, phone_crypto_ctx *ctx) {
  if (!text || !*text || !out || size <= 0) return 0;
  if (!salt_text || !*salt_text) {
    phone_copy_text(out, text, static_cast<size_t>(size));
    return 0;
  }
  if (!has_key(ctx)) {
    out[0] = '\0';
    return 0;
  }

  phone_secret_buffer decoded(static_cast<size_t>(size));
  int decoded_len = cvn_base64decode(decoded.data(), text, size - 1);
  decoded_len = std::clamp(decoded_len, 0, size - 1);

  std::string salt_copy(salt_text);
  set_hex(salt_copy.data(), ctx->salt, PHONE_CRYPTO_SALT_LEN);

  // Room for what the cipher can write over one update and the final step.
  phone_secret_buffer plain(static_cast<size_t>(decoded_len) + 2 * EVP_MAX_BLOCK_LENGTH);
  int total = 0;
  if (start(ctx, 0) == 1) {
    int n = update(decoded.data(), decoded_len, plain.data(), nullptr, ctx, 0);
    if (n > 0) total = n;
    n = finish(plain.data() + total, nullptr, ctx, 0);
    if (n > 0) total += n;
  }
  size_t keep = static_cast<size_t>(total);
  if (keep > static_cast<size_t>(size) - 1)
    keep = phone_utf8_whole(reinterpret_cast<const char *>(plain.data()), static_cast<size_t>(size) - 1);
  memcpy(out, plain.data(), keep);
  out[keep] = '\0';
  return 1;
}
