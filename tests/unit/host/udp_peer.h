// A phone's UDP socket for the host tests: it sends to the host's SIP port and reads what the
// host sends back, with a deadline.
#pragma once

#include <string>

#include "loopback_udp.h"
#include "msg_test_util.h"

namespace host_msg_test {

// A phone's socket on 127.0.0.1 with a kernel-chosen port; it waits WAIT_MS unless told otherwise.
class udp_peer : public phone_support::loopback_udp {
 public:
  // The next datagram, or "" when none arrives before the deadline.
  std::string receive(int timeout_ms = WAIT_MS) const { return loopback_udp::receive(timeout_ms); }
};

}  // namespace host_msg_test
