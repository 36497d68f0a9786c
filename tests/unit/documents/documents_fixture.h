// A started host with settings, phones and lines and the firmware registry loaded from files a
// test writes, and the helpers that compose documents and compare them with golden files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "corvane/cli.h"
#include "corvane/config.h"
#include "corvane/strings.h"
#include "corvane_testing.h"
#include "corvane_testing_users.h"
#include "phone_documents.h"
#include "phone_firmware.h"
#include "phone_settings.h"
#include "../settings_lock.h"
#include "phone_user.h"
#include "phone_users.h"
#include "phone_ref.h"

// A dynamic string owned by a test.
class doc_string {
 public:
  doc_string() : s_(cvn_str_create(1024)) {}
  ~doc_string() { cvn_str_free(s_); }
  doc_string(const doc_string &) = delete;
  doc_string &operator=(const doc_string &) = delete;
  cvn_str **ptr() { return &s_; }
  std::string text() const { return std::string(cvn_str_buffer(s_), cvn_str_strlen(s_)); }

 private:
  cvn_str *s_;
};

class DocumentsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_test_settings_lock_ready();
    memset(&module_cfg, 0, sizeof module_cfg);
    ASSERT_TRUE(host.start());
    cvtest::log_set_echo(false);
  }

  void TearDown() override {
    if (registry) firmware_registry_release();
    if (loaded) phone_users_shutdown();
    registry = loaded = false;
    host.stop();
    cvtest::log_clear();
  }

  // The firmware settings as a general section naming the package directory in the config dir.
  std::string firmware_general() const {
    return "[general]\nfirmware_url_prefix=http://127.0.0.1/fw\nfirmware_package_directory=" + host.config_dir() +
           "/fw\n";
  }
  std::string package_dir() const { return host.config_dir() + "/fw/"; }
  void write_firmware(const std::string &text) const {
    std::filesystem::create_directories(package_dir());
    host.write_config("fw/moravi_phones_firmware.conf", text);
  }

  // Writes res_moravi_phone.conf, reads its settings and loads phones and lines (or reloads
  // them when already loaded); creates the firmware registry once and fills it.
  void load(const std::string &text) {
    host.write_config(PHONE_CONFIG_FILE, text);
    load_config();
    if (loaded) {
      phone_user_load_config(PHONE_CONFIG_FILE);
    } else {
      ASSERT_EQ(phone_users_init(PHONE_CONFIG_FILE), 0);
      loaded = true;
    }
    if (!registry) {
      ASSERT_EQ(firmware_registry_create(), 0);
      registry = true;
      firmware_load_config();
    }
  }

  // Loads the host's SIP and voicemail files through their hooks.
  void load_host_files(const std::string &sip, const std::string &voicemail) {
    host.write_config("sip.conf", sip);
    host.write_config("voicemail.conf", voicemail);
    host.write_config("users.conf", "[general]\n");
    ASSERT_EQ(cvtest::config_module_reload("chan_corvsip"), 0);
    ASSERT_EQ(cvtest::config_module_reload("app_corvmail"), 0);
  }

  static std::string config_doc(const char *phone, const char *model, const char *dir = "") {
    phone_ref<phone_user> u(phone_user_find(phone));
    EXPECT_TRUE(u) << phone;
    if (!u) return "";
    doc_string out;
    phone_user_get_config(u.get(), out.ptr(), "127.0.0.1", "5060", dir, model);
    return out.text();
  }

  static std::string contacts_doc() {
    doc_string out;
    phone_user_get_default_contacts_xml(out.ptr(), "127.0.0.1", "5060");
    return out.text();
  }

  static std::string user_list() {
    doc_string out;
    phone_user_list_build_json(out.ptr());
    return out.text();
  }

  // The bytes of a golden file. With MORAVI_UPDATE_GOLDEN set, `actual` is written there first.
  static std::string golden(const std::string &name, const std::string &actual) {
    std::string path = std::string(MORAVI_SOURCE_DIR) + "/tests/unit/documents/golden/" + name;
    if (getenv("MORAVI_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing golden file " << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  cvtest::host_fixture host;
  bool loaded = false;
  bool registry = false;
};
