// Messages running through the dialplan: Set and MessageSend with ${...} substitution, the
// MESSAGE and MESSAGE_DATA functions, and a routing context of the shape the phone module builds.
#include <gtest/gtest.h>

#include "corvane/app.h"
#include "corvane/logger.h"
#include "corvane_testing.h"
#include "msg_test_util.h"

namespace {

using namespace host_msg_test;

constexpr const char CTX[] = "exec_ctx";
constexpr const char RESPONSE_URI[] = "X-Moravi-AppServer-Response-URI";

// The technology the routing context hands phone messages to.
int phone_send(const cvn_msg *, const char *, const char *) { return 0; }
// phone_send records nothing itself, yet the routing test finds its message in sent_msgs(), so the
// record comes from the host's sending side.
const cvn_msg_tech phone_tech = {"moravi_phone", phone_send};

// Every test builds its extensions in the one context CTX, which is created empty in SetUp and
// destroyed in TearDown. Records and the registered `rec` technology are shared with the host's
// message thread, so both ends wait for it to go idle first.
class DialplanExec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, cvn_msg_tech_register(&rec_tech));
    // The wait comes before the clear: a message still running could otherwise add its record
    // afterwards and be counted in this test.
    ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
    cvtest::msg_records_clear();
    cvn_context_find_or_create(nullptr, nullptr, CTX, REGISTRAR);
  }
  void TearDown() override {
    // Messages still in the dialplan use the context and the technology, so the queue must drain
    // before either is taken away.
    cvtest::wait_msg_idle(WAIT_MS);
    cvn_context_destroy(nullptr, REGISTRAR);
    cvn_msg_tech_unregister(&rec_tech);
  }
  // Queues `m` and returns what the dialplan sent (one send expected).
  cvtest::msg_record route(cvn_msg *m) {
    cvn_msg_queue(m);
    // EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns a record.
    EXPECT_TRUE(cvtest::wait_sent(1, WAIT_MS));
    EXPECT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
    std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
    // On a timeout the caller gets an empty record and fails its own comparisons; back() on an
    // empty vector would be undefined.
    return sent.empty() ? cvtest::msg_record() : sent.back();
  }
};

// Variable names ignore case: the message carries `IN`, which is read as `In` and removed as `in`.
// With In = v and body hello, TMP becomes v-hello and is copied to Out; Set with an empty value
// then deletes In. In the last step ${UNSET} expands to nothing, which leaves the sender as
// from-In.
TEST_F(DialplanExec, SetAndSubstitution) {
  add(CTX, "x", 1, "Set", "TMP=${MESSAGE_DATA(In)}-${MESSAGE(body)}");
  add(CTX, "x", 2, "Set", "MESSAGE_DATA(Out)=${TMP}");
  add(CTX, "x", 3, "Set", "MESSAGE_DATA(in)=");
  add(CTX, "x", 4, "Set", "NAME=In");
  add(CTX, "x", 5, "MessageSend", "rec:${MESSAGE_DATA(Out)},${UNSET}from-${NAME}");
  cvn_msg *m = make_msg(CTX, "x", "hello");
  cvn_msg_set_var(m, "IN", "v");
  cvtest::msg_record r = route(m);
  EXPECT_EQ("rec:v-hello", r.to);
  EXPECT_EQ("from-In", r.from);
  EXPECT_FALSE(r.has_var("In"));
  ASSERT_TRUE(r.has_var("out"));
  // Index 0 is Out, since In was deleted; the ASSERT above keeps this from reading an empty
  // vector.
  EXPECT_TRUE(r.vars[0].outbound);  // what the dialplan writes is sent along
}

// A and B are set from outside the dialplan, and it is priority 1 that makes both outbound.
// Priority 2 reads the old body before it writes the new one, so `old` becomes `new old`.
TEST_F(DialplanExec, MarkAllOutboundAndMessageFields) {
  add(CTX, "x", 1, "Set", "MESSAGE(custom_data)=mark_all_outbound");
  add(CTX, "x", 2, "Set", "MESSAGE(body)=new ${MESSAGE(body)}");
  add(CTX, "x", 3, "MessageSend", "rec:x");
  cvn_msg *m = make_msg(CTX, "x", "old");
  cvn_msg_set_var(m, "A", "1");
  cvn_msg_set_var(m, "B", "2");
  cvtest::msg_record r = route(m);
  EXPECT_EQ("new old", r.body);
  ASSERT_EQ(2u, r.vars.size());
  EXPECT_TRUE(r.vars[0].outbound && r.vars[1].outbound);
}

// Extension `gap` has no priority 2, so its send at 3 is never reached; `odd` stops at an
// application the host does not know. `ok` is queued last and proves that the two stopped runs do
// not hold up the queue.
TEST_F(DialplanExec, RunStopsAtGapAndUnknownApplication) {
  add(CTX, "gap", 1, "NoOp", "");
  add(CTX, "gap", 3, "MessageSend", "rec:gap");
  add(CTX, "odd", 1, "Dial", "SIP/x");
  add(CTX, "odd", 2, "MessageSend", "rec:odd");
  add(CTX, "ok", 1, "MessageSend", "rec:ok");
  cvn_msg_queue(make_msg(CTX, "gap"));
  cvn_msg_queue(make_msg(CTX, "odd"));
  cvn_msg_queue(make_msg(CTX, "ok"));
  ASSERT_TRUE(cvtest::wait_sent(1, WAIT_MS));
  // One send has already been seen here; waiting for idle as well gives a wrong send from `gap` or
  // `odd` time to show up.
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("rec:ok", sent[0].to);
}

// ExecIf runs its application only when the substituted condition is neither empty nor "0";
// MessageDrop ends the run with its reason as a warning. A header of the received message cannot
// stand in for SIP_RECVADDR: the transport sets it from the real source after the headers.
TEST_F(DialplanExec, ExecIfAndMessageDropGuardASend) {
  add(CTX, "g", 1, "ExecIf", "${MESSAGE_DATA(Cond)}?MessageDrop(dropped ${MESSAGE_DATA(Cond)})");
  add(CTX, "g", 2, "MessageSend", "rec:through");
  struct guard_case {
    const char *cond;  // nullptr: not set
    bool sent;
  } cases[] = {{nullptr, true}, {"0", true}, {"1.2.3.4:5", false}, {"yes", false}};
  for (const guard_case &c : cases) {
    cvtest::msg_records_clear();
    cvtest::log_clear();
    cvn_msg *m = make_msg(CTX, "g");
    if (c.cond) cvn_msg_set_var(m, "Cond", c.cond);
    cvn_msg_queue(m);
    // Waiting for a send would time out in the two cases that drop the message, so idleness alone
    // marks the end of the run.
    ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
    EXPECT_EQ(c.sent ? 1u : 0u, cvtest::sent_msgs().size()) << (c.cond ? c.cond : "(unset)");
    EXPECT_EQ(c.sent ? 0u : 1u,
              cvtest::log_count(CVN_LOG_WARNING, std::string("dropped ") + (c.cond ? c.cond : "") + "\n"))
        << (c.cond ? c.cond : "(unset)");
  }

  // This extension drops whatever has a SIP_RECVADDR and puts the value in the warning, so the log
  // shows which address won.
  add(CTX, "r", 1, "ExecIf", "${MESSAGE_DATA(SIP_RECVADDR)}?MessageDrop(from ${MESSAGE_DATA(SIP_RECVADDR)})");
  add(CTX, "r", 2, "MessageSend", "rec:through");
  // The three cases are no header at all, an empty one, which must not leave the variable deleted,
  // and one in other case with a false address. All must end with the address in in.source.
  const std::vector<std::pair<std::string, std::string>> forged[] = {
      {}, {{"SIP_RECVADDR", ""}}, {{"sip_recvaddr", "10.1.1.1:9"}}};
  for (const auto &headers : forged) {
    cvtest::msg_records_clear();
    cvtest::log_clear();
    cvtest::incoming_msg in;
    // The request user picks the extension. The phone routing test leaves it unset and its message
    // runs at `proxy`.
    in.ruri_user = "r";
    in.context = CTX;
    in.source = "127.0.0.1:5998";
    in.headers = headers;
    ASSERT_EQ(0, cvtest::inject_incoming_msg(in));
    ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
    EXPECT_TRUE(cvtest::sent_msgs().empty());
    EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "from 127.0.0.1:5998\n"));
  }
}

// The phone module's routing context: a phone's SIP MESSAGE enters at `proxy` and reaches the
// module's technology with the address it came from; the module's reply queued at
// `moravi_phone_module` leaves for that address without the variable, from `proxy`.
TEST_F(DialplanExec, PhoneRoutingContextBothWays) {
  ASSERT_EQ(0, cvn_msg_tech_register(&phone_tech));
  // The address is copied to TMP_RESPONSE_URI because priority 3 deletes the variable before the
  // send at 4. Without the copy the destination would be empty; without the deletion the variable
  // would go out too, as priority 1 marks all outbound.
  const char *set_uri = "TMP_RESPONSE_URI=${MESSAGE_DATA(X-Moravi-AppServer-Response-URI)}";
  add(CTX, "moravi_phone_module", 1, "Set", "MESSAGE(custom_data)=mark_all_outbound");
  add(CTX, "moravi_phone_module", 2, "Set", set_uri);
  add(CTX, "moravi_phone_module", 3, "Set", "MESSAGE_DATA(X-Moravi-AppServer-Response-URI)=");
  add(CTX, "moravi_phone_module", 4, "MessageSend", "${TMP_RESPONSE_URI},proxy");
  add(CTX, "proxy", 1, "Set", "MESSAGE(custom_data)=mark_all_outbound");
  add(CTX, "proxy", 2, "Set", "MESSAGE_DATA(X-Moravi-AppServer-Response-URI)=sip:${MESSAGE_DATA(SIP_RECVADDR)}",
      "recvaddr");
  add(CTX, "proxy", 3, "MessageSend", "moravi_phone:tova", "send");

  cvtest::incoming_msg in;
  in.context = CTX;
  in.source = "127.0.0.1:5999";
  in.headers = {{"X-Moravi-AppServer-ID", "12"}, {"Contact", "<sip:phone@127.0.0.1:5999>"}};
  in.body = "ping";
  ASSERT_EQ(0, cvtest::inject_incoming_msg(in));
  ASSERT_TRUE(cvtest::wait_sent(1, WAIT_MS));
  ASSERT_TRUE(cvtest::wait_msg_idle(WAIT_MS));
  std::vector<cvtest::msg_record> sent = cvtest::sent_msgs();
  ASSERT_EQ(1u, sent.size());
  const cvtest::msg_record got = sent[0];
  EXPECT_EQ("moravi_phone", got.tech);
  EXPECT_EQ("moravi_phone:tova", got.to);
  EXPECT_EQ("sip:127.0.0.1:5999", got.var(RESPONSE_URI));
  EXPECT_EQ("12", got.var("x-moravi-appserver-id"));
  EXPECT_EQ("ping", got.body);

  // route() waits for one send, and the record of the first direction would satisfy that at once.
  cvtest::msg_records_clear();
  cvn_msg *reply = make_msg(CTX, "moravi_phone_module", "pong");
  // The scheme is `rec` instead of `sip`, so the reply goes to the recording technology and not to
  // a real SIP transport.
  cvn_msg_set_var(reply, RESPONSE_URI, "rec:127.0.0.1:5999");
  cvn_msg_set_var(reply, "X-Moravi-AppServer-ID", "12");
  cvtest::msg_record out = route(reply);
  EXPECT_EQ("rec:127.0.0.1:5999", out.to);
  EXPECT_EQ("proxy", out.from);
  EXPECT_FALSE(out.has_var(RESPONSE_URI));
  // Of the two variables set on the reply, the ID alone is left.
  ASSERT_EQ(1u, out.vars.size());
  EXPECT_TRUE(out.vars[0].outbound);
  cvn_msg_tech_unregister(&phone_tech);
}

// One row for the splitter: the text, the highest number of fields it may fill, and the fields
// expected.
struct split_case {
  const char *text;
  int max;
  std::vector<std::string> fields;
};

// When the limit is reached the last field keeps the rest, commas included: a,b,c,d with 3 gives
// a, b and `c,d`. Quotes, parentheses and brackets protect commas, but quotes alone are stripped.
// A backslash makes the next comma plain text, trailing commas give empty fields, and an empty
// text gives none.
TEST(AppArgs, SeparateArgs) {
  const split_case cases[] = {
      {"", 3, {}},
      {"a,b,c", 3, {"a", "b", "c"}},
      {"a,b,c,d", 3, {"a", "b", "c,d"}},
      {"a,,", 3, {"a", "", ""}},
      {"\"x,y\",f(1,2),[p,q]", 4, {"x,y", "f(1,2)", "[p,q]"}},
      {"a\\,b,c", 3, {"a,b", "c"}},
  };
  for (const split_case &c : cases) {
    // The splitter takes a writable char *, so each row gets its own copy, with the terminating
    // zero included by the + 1.
    std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
    char *fields[8] = {};
    unsigned n = __cvn_app_separate_args(buf.data(), ',', 1, fields, c.max);
    // ASSERT, because the loop below indexes c.fields up to n.
    ASSERT_EQ(c.fields.size(), n) << c.text;
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(c.fields[i], fields[i]) << c.text;
  }
}

// The table is indexed by the option letter and holds a flag and a one-based argument slot, 0
// meaning no argument. Thus `o` stores 1500 in args[0], and q and o together give 2 | 1 = 3. The
// letter z has no entry and is passed over without an error.
TEST(AppArgs, ParseOptions) {
  cvn_app_option table[CVN_APP_OPTIONS_SIZE] = {};
  table['o'] = {1u, 1};
  table['q'] = {2u, 0};
  char opts[] = "qo(1500)z";
  cvn_flags flags = {0};
  // A non-null dummy, never followed, so that the slot does not start out looking like one the
  // parser has cleared.
  char *args[1] = {reinterpret_cast<char *>(1)};
  ASSERT_EQ(0, cvn_app_parse_options(table, &flags, args, opts));
  EXPECT_EQ(3u, flags.flags);
  ASSERT_NE(nullptr, args[0]);
  EXPECT_STREQ("1500", args[0]);
  char none[] = "q";
  // The same flags and args are used again on purpose: the parser must reset both, or flags would
  // stay 3 and args[0] would still point at 1500.
  ASSERT_EQ(0, cvn_app_parse_options(table, &flags, args, none));
  EXPECT_EQ(2u, flags.flags);
  EXPECT_EQ(nullptr, args[0]);
}

}  // namespace
