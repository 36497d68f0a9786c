// Encryption of outgoing texts under a phone_crypto_ctx, written out as base64.
#pragma once

#include "phone_crypto.h"

// With `enabled`: enciphers `len` bytes of `text` from a fresh start of the cipher, finishes the
// stream and writes the base64 text of the whole ciphertext into `out` (at most out_size - 1
// characters and a terminator); returns `out`, or nullptr when the context has no key. Without
// `enabled`: returns `text`.
const char *encrypt_encode_whole(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled);
// Feeds `len` bytes into the running cipher and writes the base64 text of the ciphertext this
// produced into `out`; `text` when not enabled; nullptr when the cipher refuses.
const char *encrypt_encode_update(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx,
                                  int enabled);
// As encrypt_encode_update, then finishes the stream: `out` holds the base64 text of the
// ciphertext of both steps.
const char *encrypt_encode_final(const char *text, int len, char *out, int out_size, phone_crypto_ctx *ctx,
                                 int enabled);
