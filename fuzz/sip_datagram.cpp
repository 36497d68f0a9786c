// SIP datagrams as the transport receives them from the network: the whole parse, including the
// keys of an INFO request (application/dtmf-relay) and the answers built for it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "sip_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  corvane::sip_parsed parsed;
  corvane::sip_parse_datagram(reinterpret_cast<const char *>(data), size, "127.0.0.1:5062", &parsed);
  return 0;
}
