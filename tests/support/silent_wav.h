// Sound files for tests that play them: silence as the host's players read it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace phone_support {

// Writes a silent 8 kHz 16-bit mono WAVE file of `ms` milliseconds at `path`.
inline void write_wav(const std::string &path, long ms) {
  const uint32_t data_len = static_cast<uint32_t>(ms * 16);
  auto le = [](std::string &s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string h = "RIFF";
  le(h, 36 + data_len, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);
  le(h, 1, 2);
  le(h, 8000, 4);
  le(h, 16000, 4);
  le(h, 2, 2);
  le(h, 16, 2);
  h += "data";
  le(h, data_len, 4);
  std::ofstream(path, std::ios::binary) << h << std::string(data_len, '\0');
}

}  // namespace phone_support
