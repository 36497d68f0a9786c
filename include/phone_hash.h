// The one name hash of the module's containers, tokens and session ids: 33 times the hash so far,
// XOR the next byte, from 5381, in 32 bits that wrap. Its variants differ in how a byte enters
// (as an unsigned value, or as a signed one sign-extended, the way bytes above 0x7F entered the
// hashes stored and compared before) and whether ASCII letters fold to lower case first (for
// names compared without regard to case). The variants are fixed by what each caller must match:
// a stored token or a session id must hash as it always has.
#pragma once

#include <cstdint>

struct phone_hash_kind {
  bool signed_bytes;  // a byte above 0x7F enters as a negative number, sign-extended
  bool fold_case;     // 'A' to 'Z' enter as 'a' to 'z'
};
// Container keys compared without regard to case: bytes unsigned, letters folded.
inline constexpr phone_hash_kind PHONE_HASH_KEY_NOCASE{false, true};
// Phone and line names compared without regard to case: bytes signed, letters folded.
inline constexpr phone_hash_kind PHONE_HASH_NAME_NOCASE{true, true};
// Texts compared byte for byte (tokens, session ids): bytes signed, no folding.
inline constexpr phone_hash_kind PHONE_HASH_EXACT{true, false};

inline constexpr uint32_t PHONE_HASH_SEED = 5381;

// The hash of `text` (null hashes as ""), from `seed`.
inline uint32_t phone_hash(const char *text, phone_hash_kind kind, uint32_t seed = PHONE_HASH_SEED) {
  uint32_t h = seed;
  for (const char *p = text ? text : ""; *p; ++p) {
    uint32_t c = kind.signed_bytes ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)))
                                   : static_cast<uint32_t>(static_cast<unsigned char>(*p));
    if (kind.fold_case && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = (h * 33u) ^ c;
  }
  return h;
}

// The hash as a non-negative bucket number: its absolute value in 32 bits. The most negative value
// has none and stays as it is.
inline int32_t phone_hash_positive(uint32_t h) {
  if (h & 0x80000000u) h = 0u - h;
  return static_cast<int32_t>(h);
}
