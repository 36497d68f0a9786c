// The cipher operations of the phone protocol and of the session store.
#include "phone_crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "corvane/utils.h"
#include "phone_file_version.h"

PHONE_FILE_VERSION("phone_crypto.cpp", "$Revision: 275 $")

namespace {

constexpr const char *HEX_TOO_LONG_TEXT = "hex string is too long\n";

// A heap buffer that is wiped before it is freed: it may hold a secret.
class secret_buffer {
 public:
  explicit secret_buffer(size_t n) : bytes_(n, 0) {}
  ~secret_buffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
  unsigned char *data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

bool has_key(const phone_crypto_ctx *ctx) { return ctx && ctx->key_material_len > 0; }

// The cipher context of `ctx`, created when missing and reset for a new operation.
EVP_CIPHER_CTX *fresh_cipher(phone_crypto_ctx *ctx) {
  if (!ctx->cipher_ctx) ctx->cipher_ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx->cipher_ctx) return nullptr;
  EVP_CIPHER_CTX_reset(ctx->cipher_ctx.get());
  return ctx->cipher_ctx.get();
}

// Derives key and IV from the key material and the salt. True on success.
bool derive(phone_crypto_ctx *ctx) {
  int len = std::clamp(ctx->key_material_len, 0, PHONE_CRYPTO_KEY_MATERIAL_MAX);
  return EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), ctx->salt, ctx->key_material, len, 1, ctx->derived_key,
                        ctx->derived_iv) > 0;
}

// Starts an operation in the given direction (1 encrypt, 0 decrypt). 1 or -1.
int start(phone_crypto_ctx *ctx, int enc) {
  EVP_CIPHER_CTX *c = fresh_cipher(ctx);
  if (!c || !derive(ctx)) return -1;
  if (EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, ctx->derived_key, ctx->derived_iv, enc) != 1) {
    EVP_CIPHER_CTX_reset(c);
    return -1;
  }
  return 1;
}

// Whether an operation in that direction runs on the context.
bool running(const phone_crypto_ctx *ctx, int enc) {
  return ctx->cipher_ctx && EVP_CIPHER_CTX_get0_cipher(ctx->cipher_ctx.get()) &&
         EVP_CIPHER_CTX_is_encrypting(ctx->cipher_ctx.get()) == enc;
}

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
  EVP_CIPHER_CTX_reset(ctx->cipher_ctx.get());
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
  return RAND_bytes(ctx->salt, PHONE_CRYPTO_SALT_LEN) == 1 ? 1 : 0;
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
    cvn_copy_string(out, text, static_cast<size_t>(size));
    return 0;
  }
  if (!has_key(ctx)) {
    out[0] = '\0';
    return 0;
  }

  secret_buffer decoded(static_cast<size_t>(size));
  int decoded_len = cvn_base64decode(decoded.data(), text, size - 1);
  decoded_len = std::clamp(decoded_len, 0, size - 1);

  std::string salt_copy(salt_text);
  set_hex(salt_copy.data(), ctx->salt, PHONE_CRYPTO_SALT_LEN);

  // Room for what the cipher can write over one update and the final step.
  secret_buffer plain(static_cast<size_t>(decoded_len) + 2 * EVP_MAX_BLOCK_LENGTH);
  int total = 0;
  if (start(ctx, 0) == 1) {
    int n = update(decoded.data(), decoded_len, plain.data(), nullptr, ctx, 0);
    if (n > 0) total = n;
    n = finish(plain.data() + total, nullptr, ctx, 0);
    if (n > 0) total += n;
  }
  size_t keep = std::min(static_cast<size_t>(total), static_cast<size_t>(size) - 1);
  memcpy(out, plain.data(), keep);
  out[keep] = '\0';
  return 1;
}
