/*
 * Gives every test a freshly started host whose configuration names the test context, then drives
 * the message path from the phone's side. Requests enter through inject() and come out of read(),
 * while answers are picked from the host's queued records and decoded with the phone_support
 * toolkit. handshake() has to run before anything encrypted, because it yields the session id and
 * password that request_headers(), encrypted_parts() and replies() work with. Those queued records
 * are shared by the helpers, so counts taken from outgoing() depend on when they were last
 * cleared.
 */
#include "msg_fixture.h"

#include "corvane/lock.h"
#include "phone_message.h"
#include "phone_protocol.h"
#include "phone_settings.h"

namespace msg_path_test {

void MsgPath::SetUpTestSuite() {
  // This runs for each suite built on the fixture, but the function-local static initialises the
  // mutex only on the first call.
  static const bool lock_ready = (cvn_mutex_init(&module_cfg_lock), true);
  (void)lock_ready;
}

void MsgPath::SetUp() {
  cvtest::log_set_echo(false);
  // The context written here is the same one inject() puts on its messages, so the two must stay
  // in step.
  host.write_config("res_moravi_phone.conf", std::string("[general]\nmessage_context=") + kContext + "\n");
  ASSERT_TRUE(host.start());
  load_config();
  phone_message_set_cert(phone_support::test_certs().factory.ca_pem_base64().c_str());
  ASSERT_EQ(phone_msg_load(PHONE_CONFIG_FILE), 0);
  ASSERT_EQ(phone_msg_incoming_create(), 0);
  phone_msg_outgoing_counter_reset();
  cvtest::msg_records_clear();
  cvtest::log_clear();
}

void MsgPath::TearDown() {
  phone_msg_incoming_release();
  phone_msg_unload();
  host.stop();
  cvtest::clock_restore_real();
  cvtest::msg_records_clear();
}

void MsgPath::inject(const header_list &headers, const std::string &body) {
  cvtest::incoming_msg m;
  m.context = kContext;
  m.headers = headers;
  m.body = body;
  ASSERT_EQ(cvtest::inject_incoming_msg(m), 0);
}

phone_msg_incoming_ptr MsgPath::read(int timeout_ms) {
  return phone_msg_incoming_ptr(phone_msg_incoming_read(timeout_ms));
}

// Counting the queue first lets the answer be told from earlier messages. The handshake is
// consumed inside read(), which therefore returns null, and the password is unwrapped with the key
// belonging to the certificate that was sent.
session_keys MsgPath::handshake(const phone_support::key_and_cert &cert, const std::string &mac) {
  size_t before = outgoing().size();
  inject({{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_HANDSHAKE},
          {PHONE_HDR_ID, "hs"},
          {PHONE_HDR_MAC, mac},
          {PHONE_HDR_CONTACT, kContact}},
         cert.cert_pem);
  EXPECT_EQ(read(), nullptr);
  EXPECT_TRUE(cvtest::wait_queued(before + 1, 5000));
  auto parts = outgoing();
  // Without an answer, back() could hit an empty vector or an older message; empty keys let the
  // caller assert on the id.
  if (parts.size() <= before) return {};
  const cvtest::msg_record &answer = parts.back();
  auto password = phone_support::rsa_unwrap_b64(cert.key_pem, answer.var(PHONE_HDR_PASSWORD));
  EXPECT_TRUE(password.has_value());
  // The answer is recorded when it is queued but reaches its technology later, on the dialplan's
  // thread; clearing before that would let it land among the records of the test's own sends.
  EXPECT_TRUE(cvtest::wait_msg_idle(5000));
  cvtest::msg_records_clear();
  return {answer.var(PHONE_HDR_SESSION), password.value_or("")};
}

header_list MsgPath::request_headers(const std::string &type, const std::string &id, const session_keys &keys) {
  return {{PHONE_HDR_REQUEST_TYPE, type},
          {PHONE_HDR_ID, id},
          {PHONE_HDR_SESSION, keys.id},
          {PHONE_HDR_MAC, kMac},
          {PHONE_HDR_CONTACT, kContact}};
}

// The plaintext is encrypted once and its base64 text is cut afterwards, so the pieces have to be
// joined in sequence before decoding. The salt is repeated in each part, and the finished header
// goes on the final piece alone.
std::vector<part_spec> MsgPath::encrypted_parts(const header_list &headers, const session_keys &keys,
                                                const std::string &plaintext, int parts) {
  auto salt = phone_support::random_salt();
  std::string cipher = phone_support::aes_encrypt(phone_support::derive_key_iv(keys.password, salt), plaintext);
  std::vector<part_spec> out;
  for (const auto &piece : phone_support::split_into_parts(phone_support::base64_encode(cipher), parts)) {
    part_spec p{headers, piece.body};
    p.headers.push_back({PHONE_HDR_SALT, phone_support::salt_text(salt)});
    p.headers.push_back({PHONE_HDR_SEQUENCE, std::to_string(piece.seq)});
    if (piece.final) p.headers.push_back({PHONE_HDR_FINISHED, "1"});
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<cvtest::msg_record> MsgPath::outgoing() {
  std::vector<cvtest::msg_record> out;
  for (auto &r : cvtest::queued_msgs()) {
    if (r.exten == "moravi_phone_module") out.push_back(std::move(r));
  }
  return out;
}

phone_support::sip_message MsgPath::as_sip(const cvtest::msg_record &r) {
  phone_support::sip_message m;
  m.method = "MESSAGE";
  for (const auto &v : r.vars) m.headers.push_back({v.name, v.value});
  m.body = r.body;
  return m;
}

// The parts are fed in queue order, and a message comes out only once it is complete. An
// unfinished one is left out silently, so callers check the number returned.
std::vector<phone_support::phone_message> MsgPath::replies(const std::string &password) {
  phone_support::message_assembler assembler;
  std::vector<phone_support::phone_message> out;
  for (const auto &r : outgoing()) {
    auto done = assembler.add(as_sip(r));
    if (!done) continue;
    if (done->encrypted) {
      EXPECT_TRUE(phone_support::decrypt_message(*done, password));
    }
    out.push_back(std::move(*done));
  }
  return out;
}

}  // namespace msg_path_test
