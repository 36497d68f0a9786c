// Encryption of outgoing texts into base64, whole or part by part of one cipher stream.
#include "phone_encode.h"

#include <openssl/crypto.h>

#include <vector>

#include "corvane/utils.h"

namespace {

// Room for the ciphertext of one update and the final step; wiped before it is freed.
struct cipher_buffer {
  std::vector<unsigned char> bytes;
  explicit cipher_buffer(int len) : bytes(static_cast<size_t>(len > 0 ? len : 0) + 2 * EVP_MAX_BLOCK_LENGTH, 0) {}
  ~cipher_buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Feeds the text and, when `finish`, ends the stream; writes base64 into out. out or nullptr.
const char *encode(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx, bool finish) {
  if (!out || out_size <= 0 || len < 0 || (len > 0 && !text)) return nullptr;
  out[0] = '\0';
  cipher_buffer work(len);
  int total = 0;
  if (len > 0) {
    int n = phone_crypto_encrypt_update(reinterpret_cast<const unsigned char *>(text), len, work.bytes.data(),
                                        nullptr, ctx);
    if (n < 0) return nullptr;
    total = n;
  } else if (ctx->key_material_len <= 0) {
    return nullptr;
  }
  if (finish) {
    int n = phone_crypto_encrypt_final(work.bytes.data() + total, nullptr, ctx);
    if (n < 0) return nullptr;
    total += n;
  }
  cvn_base64encode(out, work.bytes.data(), total, out_size);
  return out;
}

}  // namespace

const char *encrypt_encode_whole(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled) {
  if (!enabled) return text;
  if (!ctx || phone_crypto_encrypt_init(ctx) < 0) return nullptr;
  return encode(text, len, out, out_size, ctx, true);
}

const char *encrypt_encode_update(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx,
                                  int enabled) {
  if (!enabled) return text;
  if (!ctx) return nullptr;
  return encode(text, len, out, out_size, ctx, false);
}

const char *encrypt_encode_final(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled) {
  if (!enabled) return text;
  if (!ctx) return nullptr;
  return encode(text, len, out, out_size, ctx, true);
}
