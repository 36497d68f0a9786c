// Base64 (the standard alphabet with "=" padding), bounded on both sides.
#include "corvane/utils.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" {

// Writes at most max - 1 characters plus a terminator and returns the count without it; text that
// doesn't fit is cut. The two bytes "Ma" form the group 0x4D6100 and give "TWE=", which needs max
// of at least 5.
int cvn_base64encode(char *dst, const unsigned char *src, int srclen, int max) {
  if (!dst || max <= 0) return 0;
  int out = 0;
  auto put = [&](char c) {
    if (out < max - 1) dst[out++] = c;
  };
  for (int i = 0; src && i < srclen && out < max - 1; i += 3) {
    unsigned int b0 = src[i];
    unsigned int b1 = i + 1 < srclen ? src[i + 1] : 0;
    unsigned int b2 = i + 2 < srclen ? src[i + 2] : 0;
    unsigned int group = (b0 << 16) | (b1 << 8) | b2;
    put(alphabet[(group >> 18) & 0x3f]);
    put(alphabet[(group >> 12) & 0x3f]);
    put(i + 1 < srclen ? alphabet[(group >> 6) & 0x3f] : '=');
    put(i + 2 < srclen ? alphabet[group & 0x3f] : '=');
  }
  dst[out] = '\0';
  return out;
}

// Returns the number of bytes written and adds no terminator, as the output may be binary.
int cvn_base64decode(unsigned char *dst, const char *src, int max) {
  if (!dst || !src || max <= 0) return 0;
  int out = 0;
  unsigned int bits = 0;
  int nbits = 0;
  for (const char *p = src; *p && out < max; ++p) {
    int v = value_of(static_cast<unsigned char>(*p));
    if (v < 0) break;  // padding or any other character ends the text
    // Fewer than eight bits are left over after each character, so the mask drops only bits
    // already written. For "TWE=", W completes 'M' with four bits left, E completes 'a' with two
    // left, and the padding ends it with 2 returned.
    bits = ((bits << 6) | static_cast<unsigned int>(v)) & 0xffffffu;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      dst[out++] = static_cast<unsigned char>((bits >> nbits) & 0xff);
    }
  }
  return out;
}

}  // extern "C"
