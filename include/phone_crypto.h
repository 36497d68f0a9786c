// The cipher of the phone protocol: AES-128-CBC with PKCS#7 padding, key and IV derived from a
// password (the context's key material) and an 8-byte salt by the one-iteration SHA-1 scheme of
// EVP_BytesToKey. The phone derives the same key and IV, so the derivation is part of the wire
// format.
//
// A context holds one running cipher operation at a time and has no lock of its own: its owner
// serialises every init-update-final sequence and every phone_crypto_decrypt_b64 call.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

inline constexpr int PHONE_CRYPTO_KEY_MATERIAL_MAX = 2048;
inline constexpr int PHONE_CRYPTO_SALT_LEN = 8;

struct phone_evp_cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct phone_evp_md_ctx_free {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

struct phone_crypto_ctx {
  // The cipher of every operation and the digest of every derivation; created on first use and
  // reused by each later operation, freed with the context.
  std::unique_ptr<EVP_CIPHER_CTX, phone_evp_cipher_ctx_free> cipher_ctx;
  std::unique_ptr<EVP_MD_CTX, phone_evp_md_ctx_free> md_ctx;
  // The direction of the running operation (1 encrypt, 0 decrypt), or -1 when none runs.
  int running = -1;
  // Password bytes for the derivation; binary (zero bytes included).
  unsigned char key_material[PHONE_CRYPTO_KEY_MATERIAL_MAX] = {};
  // Bytes of key_material in use; 0 means the context has no key.
  int key_material_len = 0;
  unsigned char salt[PHONE_CRYPTO_SALT_LEN] = {};
  unsigned char derived_key[32] = {};
  unsigned char derived_iv[16] = {};

  phone_crypto_ctx() = default;
  phone_crypto_ctx(const phone_crypto_ctx &) = delete;
  phone_crypto_ctx &operator=(const phone_crypto_ctx &) = delete;
  // Wipes the key material and the derived key.
  ~phone_crypto_ctx();
};

// Copies `len` bytes (cut to the key material's size; a negative length counts as 0) as the
// context's key material.
void phone_crypto_set_key_material(phone_crypto_ctx *ctx, const unsigned char *bytes, int len);
// Wipes the key material: the context has no key afterwards.
void phone_crypto_clear_key_material(phone_crypto_ctx *ctx);

// Draws 8 fresh bytes from the cryptographic random source into the salt. 1 on success; 0 when
// the source failed, in which case the caller must not encrypt under the salt.
int phone_crypto_new_salt(phone_crypto_ctx *ctx);
// Writes the salt as 16 upper-case hex digits and a terminator into `out` (17 bytes).
void phone_crypto_salt_hex(const unsigned char *salt, char *out);

// Starts an encryption under the key material and the salt: 1, or -1 when the context has no key
// (nothing is touched) or the cipher could not be started.
int phone_crypto_encrypt_init(phone_crypto_ctx *ctx);
// Enciphers `inlen` bytes into `out` (room for inlen + 16): the bytes written, also in *outlen;
// -1 when the context has no key or no encryption runs.
int phone_crypto_encrypt_update(const unsigned char *in, int inlen, unsigned char *out, int *outlen,
                                phone_crypto_ctx *ctx);
// Writes the last block with its padding (1 to 16 bytes) and ends the operation: the bytes
// written, also in *outlen; -1 when the context has no key (unchanged) or no encryption runs.
int phone_crypto_encrypt_final(unsigned char *out, int *outlen, phone_crypto_ctx *ctx);

// The stepwise decryption: init 1 (or -1 when the cipher could not be started); update and final
// the bytes written, or -1. A final step whose padding does not check out writes nothing.
int phone_crypto_decrypt_init(phone_crypto_ctx *ctx);
int phone_crypto_decrypt_update(const unsigned char *in, int inlen, unsigned char *out, int *outlen,
                                phone_crypto_ctx *ctx);
int phone_crypto_decrypt_final(unsigned char *out, int *outlen, phone_crypto_ctx *ctx);

// Converts a text of hex digits into n bytes, the first digit of each pair the high half. The
// text is consumed: each character read is overwritten with a zero byte (pass a copy).
// 1 on success. 0 when the text is longer than 2n characters (logged; out unchanged), or at the
// first character that is not a hex digit (bytes before it converted, the rest zero). A text of
// odd length leaves the low half of its last byte zero.
int set_hex(char *in, unsigned char *out, int n);

// One-shot decryption of a base64 text into `out` (size bytes, always zero-terminated when
// written). The salt text (16 hex digits) sets the context's salt; the caller's text is not
// altered. Returns 1 when the decryption ran, also when the padding did not check out (the
// output then holds what the cipher produced, so bad padding and bad content look alike).
// Returns 0 when nothing was decrypted: no text (out untouched); no salt (the text is copied as
// plain, at most size - 1 characters); a context without key (out empty).
int phone_crypto_decrypt_b64(const char *salt_text, const char *text, char *out, int size, phone_crypto_ctx *ctx);
