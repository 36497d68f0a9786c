// Encrypted bodies and one-shot headers as a phone sends them: the first line is the salt text,
// the rest the base64 text, decrypted into outputs of several sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "phone_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  static phone_crypto_ctx ctx;
  static bool keyed = [] {
    const unsigned char key[40] = {1,  2,  3,  0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                   21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    phone_crypto_set_key_material(&ctx, key, 40);
    return true;
  }();
  (void)keyed;

  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nl = input.find('\n');
  std::string salt = input.substr(0, nl);
  std::string text = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  salt = salt.c_str();
  text = text.c_str();
  for (size_t out_size : {size_t{1}, size_t{3}, text.size() + 1, size_t{1024}}) {
    std::vector<char> out(out_size, 'Q');
    phone_crypto_decrypt_b64(salt.c_str(), text.c_str(), out.data(), static_cast<int>(out_size), &ctx);
  }
  phone_crypto_ctx empty;
  char out[64];
  phone_crypto_decrypt_b64(salt.c_str(), text.c_str(), out, sizeof(out), &empty);
  return 0;
}
