// A host with the messaging layer and the phones-and-lines subsystem loaded, sessions made
// directly (with a known common password), and requests built by hand for the handlers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_msg.h"
#include "phone_parts.h"
#include "phone_session.h"
#include "phone_settings.h"
#include "phone_user.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace prov {

// A phone's request as the read path hands it to a handler.
class request {
 public:
  request();
  ~request();
  request(const request &) = delete;
  request &operator=(const request &) = delete;

  request &session(const std::string &id);
  request &mac(const std::string &v);
  request &username(const std::string &v);
  request &password(const std::string &v);
  request &config_password(const std::string &v);
  request &config_token(const std::string &v);
  request &response_uri(const std::string &v);
  request &to(const std::string &host, const std::string &port);
  request &model(const std::string &v);
  request &body(const std::string &v);
  phone_msg_incoming *get() { return &msg_; }

 private:
  phone_msg_incoming msg_{};
};

// What a handler left in the reply.
struct reply {
  int status = 0;
  std::string body;
  std::string config_token;
};

using handler_fn = int (*)(phone_msg_incoming *, phone_msg_outgoing *);
reply run(handler_fn handler, request &req);

class Provisioning : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes res_moravi_phone.conf and loads phones and lines from it (reloads once loaded).
  void load_phones(const std::string &text);
  // A linked session of the trusted phone certificate with the given flag word; its id.
  std::string make_session(unsigned auth_flags = 0x01, const std::string &mac = "02AABBCCDDEE");
  // The session's flags (SESSION_FLAG_*), or -1 when it is gone.
  static int session_flags(const std::string &id);
  // The module's notices and replies queued to phones, gathered and decrypted.
  static std::vector<phone_support::phone_message> sent_to_phones();
  static phone_ref<phone_user> user(const char *name) { return phone_ref<phone_user>(phone_user_find(name)); }
  // A text field of a phone, read under its lock ("<none>" when there is no such phone).
  static std::string field(const char *name, const char *phone_user::*f);
  // Sets a setting as a test wants it, under the settings lock.
  template <size_t N>
  static void set_setting(char (&setting)[N], const std::string &value) {
    phone_scoped_lock guard(&module_cfg_lock);
    cvn_copy_string(setting, value.c_str(), N);
  }

  cvtest::host_fixture host;
  // Every session this fixture made has this common password.
  static const std::string kPassword;

 private:
  bool users_loaded_ = false;
};

}  // namespace prov
