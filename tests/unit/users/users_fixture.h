// A started host with the phones-and-lines subsystem loaded from files a test writes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "corvane/config.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "corvane_testing_users.h"
#include "phone_settings.h"
#include "../settings_lock.h"
#include "phone_user_config.h"
#include "phone_users.h"
#include "phone_ref.h"
#include "scoped_lock.h"

class UsersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_test_settings_lock_ready();
    ASSERT_TRUE(host.start());
    cvtest::log_set_echo(false);
  }

  void TearDown() override {
    if (loaded) phone_users_shutdown();
    loaded = false;
    host.stop();
    cvtest::log_clear();
  }

  // Writes res_moravi_phone.conf and starts the subsystem (or reloads the file when started).
  void load(const std::string &text) {
    host.write_config(PHONE_CONFIG_FILE, text);
    if (loaded) {
      phone_user_load_config(PHONE_CONFIG_FILE);
    } else {
      ASSERT_EQ(phone_users_init(PHONE_CONFIG_FILE), 0);
      loaded = true;
    }
  }

  // Hands `text` to a hook callback as the host would after loading it.
  void hook(int (*cb)(cvn_config *), const std::string &file, const std::string &text) {
    host.write_config(file, text);
    cvn_config *cfg = cvn_config_load2(file.c_str(), "test", 0);
    ASSERT_NE(cfg, nullptr);
    ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
    cb(cfg);
  }

  static phone_ref<phone_user> user(const char *name) { return phone_ref<phone_user>(phone_user_find(name)); }
  static phone_ref<phone_line> line(const char *name) { return phone_ref<phone_line>(phone_line_find(name)); }

  // A text field of a line read under its lock ("<none>" when the line does not exist).
  static std::string line_field(const char *name, const char *phone_line::*field) {
    phone_ref<phone_line> l(phone_line_find(name));
    if (!l) return "<none>";
    phone_object_lock lock(l.get());
    return l.get()->*field;
  }

  cvtest::host_fixture host;
  bool loaded = false;
};
