// The messaging layer inside the host: the routing context it builds and rebuilds, a phone's
// message travelling through extension `proxy` into the module's receive queue, and a module
// message travelling through extension `moravi_phone_module` to the phone's URI.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"

namespace {

// These tests put messages in at one end of the host's message routing and look at what comes out
// at the other. Inbound ones are injected as if from the network and read back from the module's
// queue through a function looked up in the loaded library; outbound ones are queued by the test
// and found in the host's record of sent messages. The fixture keeps the host short of fully
// booted throughout, so the test is the queue's only reader. Delivery is asynchronous, so each
// test waits for idle or for a sent count before it checks.
constexpr const char *kModule = "res_moravi_phone";
constexpr const char *kDefaultContext = "tova_message_context";

// The module's read function, looked up in the loaded module file.
using read_fn = struct cvn_msg *(*)(int);
// RTLD_NOLOAD yields a handle only if the module is already in the process, so this never loads a
// second one; null means not loaded or symbol not found. The dlclose gives back just the reference
// taken here, and the pointer stays usable as long as the host keeps the module loaded.
read_fn module_read_msg() {
  void *handle = dlopen(MORAVI_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  // This is the mangled C++ name: 31 is the length of the function name and the final i stands for
  // its int parameter. Renaming the function or changing its parameters makes the lookup return
  // null.
  auto fn = reinterpret_cast<read_fn>(dlsym(handle, "_Z31phone_network_handler2_read_msgi"));
  dlclose(handle);
  return fn;
}

class MessagingRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    // Not fully booted: the request service thread waits for the boot and leaves the queue to
    // the test.
    cvtest::set_fully_booted(false);
    host_.write_config("res_moravi_phone.conf", "[general]\nservice_discovery_enabled=no\n");
    ASSERT_TRUE(host_.start());
    ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH));
    // Cleared after the load, so that the records hold only what the test itself causes.
    cvtest::msg_records_clear();
  }
  void TearDown() override {
    cvtest::module_unload_all();
    host_.stop();
  }
  cvtest::host_fixture host_;
};

void expect_routing_context(const std::string &context) {
  struct expected {
    const char *exten;
    int priority;
    const char *label, *app, *data;
  } rows[] = {
      {"moravi_phone_module", 1, "", "ExecIf",
       "${MESSAGE_DATA(SIP_RECVADDR)}?Set(MESSAGE_DATA(X-Moravi-AppServer-Response-URI)=moravi_phone_guard:${"
       "MESSAGE_DATA(SIP_RECVADDR)})"},
      {"moravi_phone_module", 2, "", "Set", "MESSAGE(custom_data)=mark_all_outbound"},
      {"moravi_phone_module", 3, "", "Set", "TMP_RESPONSE_URI=${MESSAGE_DATA(X-Moravi-AppServer-Response-URI)}"},
      {"moravi_phone_module", 4, "", "Set", "MESSAGE_DATA(X-Moravi-AppServer-Response-URI)="},
      {"moravi_phone_module", 5, "", "MessageSend", "${TMP_RESPONSE_URI},proxy"},
      {"proxy", 1, "", "Set", "MESSAGE(custom_data)=mark_all_outbound"},
      {"proxy", 2, "recvaddr", "Set",
       "MESSAGE_DATA(X-Moravi-AppServer-Response-URI)=sip:${MESSAGE_DATA(SIP_RECVADDR)}"},
      {"proxy", 3, "send", "MessageSend", "moravi_phone:tova"},
  };
  EXPECT_EQ(cvtest::dialplan_priorities(context).size(), std::size(rows));
  for (const auto &r : rows) {
    cvtest::dialplan_priority p;
    ASSERT_TRUE(cvtest::find_priority(context, r.exten, r.priority, &p)) << r.exten << " " << r.priority;
    EXPECT_EQ(p.label, r.label);
    EXPECT_EQ(p.app, r.app);
    EXPECT_EQ(p.data, r.data);
    EXPECT_EQ(p.registrar, "moravi_phone_module");
  }
}

TEST_F(MessagingRouting, LoadBuildsTheContextAndReloadMovesIt) {
  expect_routing_context(kDefaultContext);
  host_.write_config("res_moravi_phone.conf",
                     "[general]\nservice_discovery_enabled=no\nmessage_context=phones_elsewhere\n");
  ASSERT_TRUE(cvtest::module_reload(kModule));
  // The old context has to be gone and not merely joined by the new one, otherwise the module
  // would still be reachable under the former name.
  EXPECT_FALSE(cvtest::context_exists(kDefaultContext));
  expect_routing_context("phones_elsewhere");
  cvtest::module_unload_all();
  EXPECT_FALSE(cvtest::context_exists("phones_elsewhere"));
}

TEST_F(MessagingRouting, SessionListIsEmptyAfterLoad) {
  EXPECT_EQ(cvtest::cli("moravi_phones show sessions"),
            "---- Moravi Phone Module Active Sessions ---- \n--- Total active sessions:0 ---\n");
}

TEST_F(MessagingRouting, PhoneMessageReachesTheReceiveQueueWithItsResponseUri) {
  read_fn read_msg = module_read_msg();
  ASSERT_NE(read_msg, nullptr);
  cvtest::incoming_msg in;
  in.context = kDefaultContext;
  in.source = "127.0.0.1:5062";
  in.headers = {{"X-Moravi-AppServer-RequestType", "PingRequest"},
                {"X-Moravi-AppServer-Response-URI", "sip:10.9.9.9:1"}};
  in.body = "hello";
  ASSERT_EQ(cvtest::inject_incoming_msg(in), 0);
  ASSERT_TRUE(cvtest::wait_msg_idle(5000));

  struct cvn_msg *m = read_msg(5000);
  ASSERT_NE(m, nullptr);
  // The snapshot is taken before the message is destroyed, and the checks use only the snapshot. A
  // message read from the queue belongs to the reader, who has to destroy it.
  cvtest::msg_record r = cvtest::snapshot(m);
  cvn_msg_destroy(m);
  EXPECT_EQ(r.var("X-Moravi-AppServer-Response-URI"), "sip:127.0.0.1:5062") << "the phone's value is replaced";
  EXPECT_EQ(r.var("X-Moravi-AppServer-RequestType"), "PingRequest");
  EXPECT_EQ(r.body, "hello");
  // A zero wait returns at once, and null shows that the one injected message was queued only
  // once.
  EXPECT_EQ(read_msg(0), nullptr);
}

TEST_F(MessagingRouting, ModuleMessageIsSentToItsResponseUriWithoutThatVariable) {
  struct cvn_msg *m = cvn_msg_alloc();
  ASSERT_NE(m, nullptr);
  cvn_msg_set_context(m, "%s", kDefaultContext);
  cvn_msg_set_exten(m, "%s", "moravi_phone_module");
  cvn_msg_set_var(m, "X-Moravi-AppServer-Response-URI", "sip:127.0.0.1:5099");
  cvn_msg_set_var(m, "X-Moravi-AppServer-ResponseType", "PingResponse");
  cvn_msg_set_body(m, "%s", "empty body");
  // Queueing hands the message over, so the test neither reads nor destroys it afterwards.
  cvn_msg_queue(m);
  ASSERT_TRUE(cvtest::wait_sent(1, 5000));

  cvtest::msg_record sent = cvtest::sent_msgs().front();
  EXPECT_EQ(sent.tech, "sip");
  EXPECT_EQ(sent.to, "sip:127.0.0.1:5099");
  // The URI has served its purpose as destination and must not travel on, while the other variable
  // and the body arrive unchanged.
  EXPECT_FALSE(sent.has_var("X-Moravi-AppServer-Response-URI"));
  EXPECT_EQ(sent.var("X-Moravi-AppServer-ResponseType"), "PingResponse");
  EXPECT_EQ(sent.body, "empty body");
}

// A MESSAGE from the network addressed to the outgoing extension is never sent on, whatever
// response URI and headers it carries; the warning names where it came from, at most once every
// 5 seconds for one address, with the count of that address's messages dropped.
TEST_F(MessagingRouting, NetworkMessageToTheOutgoingExtensionIsNotRelayed) {
  cvtest::log_clear();
  cvtest::clock_set(1000000);
  auto forge = [](const char *source) {
    cvtest::incoming_msg in;
    in.ruri_user = "moravi_phone_module";
    in.context = kDefaultContext;
    in.source = source;
    in.headers = {{"X-Moravi-AppServer-Response-URI", "sip:127.0.0.1:5099"},
                  {"X-Moravi-AppServer-ResponseType", "ConfigUpdate"},
                  {"SIP_RECVADDR", ""}};
    in.body = "forged";
    ASSERT_EQ(cvtest::inject_incoming_msg(in), 0);
  };
  for (int i = 0; i < 200; ++i) forge(i % 2 ? "127.0.0.1:5071" : "127.0.0.1:5072");
  forge("[::1]:5073");
  ASSERT_TRUE(cvtest::wait_msg_idle(5000));
  cvtest::clock_advance(5);
  forge("127.0.0.1:5074");
  ASSERT_TRUE(cvtest::wait_msg_idle(5000));
  cvtest::clock_restore_real();

  for (const cvtest::msg_record &m : cvtest::sent_msgs()) EXPECT_EQ(m.tech, "moravi_phone_guard") << m.to;
  const std::string text = " to the outgoing phone extension dropped: it carries only the module's own messages (";
  std::vector<std::string> expected = {"Message from 127.0.0.1:5072" + text + "1 from this address in all).\n",
                                       "Message from [::1]:5073" + text + "1 from this address in all).\n",
                                       "Message from 127.0.0.1:5074" + text + "201 from this address in all).\n"};
  std::vector<std::string> warned;
  for (const cvtest::log_entry &line : cvtest::log_find_containing(CVN_LOG_WARNING, "to the outgoing phone extension"))
    warned.push_back(line.text);
  EXPECT_EQ(warned, expected);
}

}  // namespace
