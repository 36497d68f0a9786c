// Salt texts as a phone sends them, into 8 bytes and into the other sizes callers use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "phone_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  std::string text(reinterpret_cast<const char *>(data), size);
  for (int n : {0, 1, 8, 16}) {
    std::string copy = text.c_str();
    std::vector<unsigned char> out(static_cast<size_t>(n) + 1, 0);
    set_hex(copy.data(), out.data(), n);
  }
  return 0;
}
