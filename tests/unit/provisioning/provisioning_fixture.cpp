#include "phone_ref.h"
#include "provisioning_fixture.h"

#include "../settings_lock.h"
#include "corvane/lock.h"
#include "corvane/strings.h"
#include "phone_crypto.h"
#include "phone_message.h"
#include "phone_users.h"
#include "scoped_lock.h"
#include "test_certs.h"

namespace prov {

namespace {

constexpr const char *kOutgoingExten = "moravi_phone_module";

}  // namespace

const std::string Provisioning::kPassword(40, 'p');

// ---- request ----

request::request() {
  cvn_string_field_init(&msg_, 512);
  msg_.body = cvn_str_create(64);
}

request::~request() {
  cvn_string_field_free_memory(&msg_);
  cvn_str_free(msg_.body);
}

request &request::session(const std::string &id) {
  cvn_copy_string(msg_.session_id, id.c_str(), sizeof msg_.session_id);
  return *this;
}
request &request::mac(const std::string &v) {
  cvn_string_field_set(&msg_, mac, v.c_str());
  return *this;
}
request &request::username(const std::string &v) {
  cvn_string_field_set(&msg_, username, v.c_str());
  return *this;
}
request &request::password(const std::string &v) {
  cvn_string_field_set(&msg_, password, v.c_str());
  return *this;
}
request &request::config_password(const std::string &v) {
  cvn_string_field_set(&msg_, config_password, v.c_str());
  return *this;
}
request &request::config_token(const std::string &v) {
  cvn_string_field_set(&msg_, config_token, v.c_str());
  return *this;
}
request &request::response_uri(const std::string &v) {
  cvn_string_field_set(&msg_, response_uri, v.c_str());
  return *this;
}
request &request::to(const std::string &host, const std::string &port) {
  cvn_string_field_set(&msg_, to_host, host.c_str());
  cvn_string_field_set(&msg_, to_port, port.c_str());
  return *this;
}
request &request::model(const std::string &v) {
  cvn_string_field_set(&msg_, phone_model, v.c_str());
  return *this;
}
request &request::body(const std::string &v) {
  cvn_str_reset(msg_.body);
  cvn_str_append_bytes(&msg_.body, v.data(), v.size());
  return *this;
}

reply run(handler_fn handler, request &req) {
  phone_msg_outgoing_ptr out(phone_msg_outgoing_alloc());
  EXPECT_TRUE(out);
  if (!out) return {};
  handler(req.get(), out.get());
  reply r;
  r.status = out->status;
  if (out->body_len > 0) r.body.assign(out->body, static_cast<size_t>(out->body_len));
  r.config_token = out->config_token;
  return r;
}

// ---- fixture ----

void Provisioning::SetUpTestSuite() {
  phone_test_settings_lock_ready();
  phone_support::test_certs();  // made before the first test, outside its timing
}

void Provisioning::SetUp() {
  cvtest::log_set_echo(false);
  host.write_config(PHONE_CONFIG_FILE, "[general]\nmessage_context=tova_message_context\n");
  ASSERT_TRUE(host.start());
  ASSERT_EQ(load_config(), 0);
  phone_message_set_cert(phone_support::test_certs().factory.ca_pem_base64().c_str());
  ASSERT_EQ(phone_msg_load(PHONE_CONFIG_FILE), 0);
  cvtest::msg_records_clear();
  cvtest::log_clear();
}

void Provisioning::TearDown() {
  if (users_loaded_) phone_users_shutdown();
  phone_msg_unload();
  host.stop();
  cvtest::msg_records_clear();
  cvtest::log_clear();
}

void Provisioning::load_phones(const std::string &text) {
  host.write_config(PHONE_CONFIG_FILE, text);
  if (users_loaded_) {
    phone_user_load_config(PHONE_CONFIG_FILE);
  } else {
    ASSERT_EQ(phone_users_init(PHONE_CONFIG_FILE), 0);
    users_loaded_ = true;
  }
}

std::string Provisioning::make_session(unsigned auth_flags, const std::string &mac) {
  phone_msg_set_global_auth_flags(auth_flags);
  phone_session_ref s(
      session_alloc(mac.c_str(), "sip:02AABBCCDDEE@127.0.0.1:5062", phone_support::test_certs().rsa_phone.cert_pem.c_str(), nullptr));
  EXPECT_TRUE(s);
  if (!s) return "";
  {
    phone_object_lock lock(s.get());
    phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(kPassword.data()),
                                  static_cast<int>(kPassword.size()));
  }
  return s->session_id;
}

int Provisioning::session_flags(const std::string &id) {
  phone_session_ref s(session_find(id.c_str(), nullptr, nullptr));
  if (!s) return -1;
  phone_object_lock lock(s.get());
  return s->flags;
}

std::vector<phone_support::phone_message> Provisioning::sent_to_phones() {
  phone_support::message_assembler assembler;
  std::vector<phone_support::phone_message> out;
  for (const auto &r : cvtest::queued_msgs()) {
    if (r.exten != kOutgoingExten) continue;
    phone_support::sip_message m;
    m.method = "MESSAGE";
    for (const auto &v : r.vars) m.headers.push_back({v.name, v.value});
    m.body = r.body;
    auto done = assembler.add(m);
    if (!done) continue;
    if (done->encrypted) {
      EXPECT_TRUE(phone_support::decrypt_message(*done, kPassword));
    }
    out.push_back(std::move(*done));
  }
  return out;
}

std::string Provisioning::field(const char *name, const char *phone_user::*f) {
  phone_ref<phone_user> u(phone_user_find(name));
  if (!u) return "<none>";
  phone_object_lock lock(u.get());
  return u.get()->*f;
}

}  // namespace prov
