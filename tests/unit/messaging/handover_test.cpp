// A message handed to the module's technology is the module's own from then on: the dialplan goes
// on with its message after MessageSend, and priorities that rewrite the session header and the
// body change nothing the read path reads, whether it reads the part while they run or after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "corvane/pbx.h"
#include "corvane/strings.h"
#include "msg_fixture.h"
#include "phone_protocol.h"
#include "phone_routing.h"

namespace {

using msg_path_test::MsgPath;

constexpr const char *kRegistrar = "handover_test";

class HandOverTest : public MsgPath {
 protected:
  void SetUp() override {
    MsgPath::SetUp();
    keys = handshake();
    ASSERT_FALSE(keys.id.empty());
    // After the send of the incoming extension: the session header and the body are set anew,
    // each to a text longer than the one it replaces, so the old text is freed.
    const std::string session = std::string("MESSAGE_DATA(") + PHONE_HDR_SESSION + ")=";
    const std::string after_send[] = {
        session + "rewritten-by-a-later-priority-of-the-routing-extension",
        "MESSAGE(body)=a body rewritten by a later priority of the routing extension, longer than a ping's",
        session + "rewritten-again-by-the-priority-after-that-one-with-more-text",
    };
    int priority = last_incoming_priority() + 1;
    for (const std::string &data : after_send)
      ASSERT_EQ(cvn_add_extension(msg_path_test::kContext, 0, PHONE_ROUTING_EXTEN_IN, priority++, nullptr, nullptr,
                                  "Set", strdup(data.c_str()), cvn_free_ptr, kRegistrar),
                0);
  }
  void TearDown() override {
    cvn_context_destroy(nullptr, kRegistrar);
    MsgPath::TearDown();
  }
  msg_path_test::session_keys keys;
  static int last_incoming_priority() {
    int last = 0;
    for (const auto &p : cvtest::dialplan_priorities(msg_path_test::kContext))
      if (p.exten == PHONE_ROUTING_EXTEN_IN) last = std::max(last, p.priority);
    return last;
  }
};

// Pings come out with their own session and body, whether each is read while the later
// priorities of its run go on or after every run has ended.
TEST_F(HandOverTest, LaterPrioritiesChangeNothingTheReadPathReads) {
  constexpr int kPings = 40;
  auto expect_ping = [&](const std::string &name) {
    auto m = read();
    ASSERT_TRUE(m) << name << " was dropped";
    EXPECT_EQ(std::string(m->id), name);
    EXPECT_EQ(std::string(m->session_id), keys.id);
    EXPECT_EQ(std::string(cvn_str_buffer(m->body)), name + " body");
  };
  for (int i = 0; i < kPings; i++) {
    const std::string name = "while-" + std::to_string(i);
    inject(request_headers(PHONE_REQ_PING, name, keys), name + " body");
    expect_ping(name);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < kPings; i++) {
    const std::string name = "after-" + std::to_string(i);
    inject(request_headers(PHONE_REQ_PING, name, keys), name + " body");
  }
  ASSERT_TRUE(cvtest::wait_msg_idle(5000));
  for (int i = 0; i < kPings && !HasFatalFailure(); i++) expect_ping("after-" + std::to_string(i));
}

// A handshake whose body (the phone's certificate) a later priority rewrites is still answered.
TEST_F(HandOverTest, HandshakeWhoseBodyIsRewrittenIsAnswered) {
  const msg_path_test::session_keys second = handshake();
  EXPECT_FALSE(second.id.empty());
  EXPECT_NE(second.id, keys.id);
}

}  // namespace
