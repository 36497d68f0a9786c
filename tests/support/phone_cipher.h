// The phone's own cipher toolkit, written independently of the server: the password-and-salt
// key derivation (the classic one-iteration SHA-1 scheme, computed here from raw SHA-1),
// AES-128-CBC with PKCS#7 padding, base64 and hexadecimal texts, RSA unwrapping of the common
// password. Binary data travels in std::string (any bytes, zero bytes included).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace phone_support {

using aes_key = std::array<uint8_t, 16>;
using aes_iv = std::array<uint8_t, 16>;
using msg_salt = std::array<uint8_t, 8>;

struct derived_key_iv {
  aes_key key;
  aes_iv iv;
};

// D1 = SHA-1(password || salt), D2 = SHA-1(D1 || password || salt); the key is D1[0..15],
// the IV is D1[16..19] followed by D2[0..11].
derived_key_iv derive_key_iv(std::string_view password, const msg_salt &salt);

// AES-128-CBC with PKCS#7 padding in one pass.
std::string aes_encrypt(const derived_key_iv &k, std::string_view plaintext);
// None when the ciphertext is not a whole number of blocks or its padding does not check out.
std::optional<std::string> aes_decrypt(const derived_key_iv &k, std::string_view ciphertext);

// Base64 with padding and without line breaks.
std::string base64_encode(std::string_view bytes);
// Strict decoding; ASCII white space is skipped. None on any other character outside the
// alphabet, on a length that is not a multiple of four, or on misplaced padding.
std::optional<std::string> base64_decode(std::string_view text);

// Upper-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Either case; None on an odd length or a character that is not a hex digit.
std::optional<std::string> hex_decode(std::string_view text);

// Eight random bytes for a message salt, and its wire text (16 upper-case hex digits).
msg_salt random_salt();
std::string salt_text(const msg_salt &salt);
// Parses a wire salt text of exactly 16 hex digits (either case).
std::optional<msg_salt> parse_salt(std::string_view text);

// Encrypts `value` on its own under the salt (a fresh cipher stream) and returns the base64
// text of the whole ciphertext: the form of the one-shot secret headers.
std::string encrypt_one_shot(std::string_view password, const msg_salt &salt, std::string_view value);
// The reverse of encrypt_one_shot; None when the text is not base64 or does not decrypt.
std::optional<std::string> decrypt_one_shot(std::string_view password, const msg_salt &salt, std::string_view b64);

// Unwraps an RSA PKCS#1 v1.5 ciphertext (base64 text) with a PEM private key.
// None when the key does not load or the ciphertext does not decrypt.
std::optional<std::string> rsa_unwrap_b64(std::string_view key_pem, std::string_view b64);
// Wraps bytes with the RSA public key of a PEM certificate (PKCS#1 v1.5) and returns base64.
// None when the certificate does not load or its key is not RSA.
std::optional<std::string> rsa_wrap_b64(std::string_view cert_pem, std::string_view bytes);

}  // namespace phone_support
