// The `general` section: the flag word, defaults, cuts, and the CLI lines they give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvane/cli.h"
#include "corvane/logger.h"
#include "corvane_testing.h"
#include "phone_settings.h"

namespace {

namespace fs = std::filesystem;

// Checks how load_config turns the `[general]` section of a file into module_cfg, and how the CLI
// handlers print the result. A test writes the file into a temporary directory of its own, loads
// it, then reads module_cfg directly or captures a handler's output through a pipe. The settings
// and their lock are process-wide, so SetUp zeroes the one and creates the other before a test
// runs, and TearDown destroys the lock and removes the directory.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/moravi-settings-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cvtest::set_config_dir(dir_);
    cvtest::set_data_dir(dir_ + "/data");
    cvn_mutex_init(&module_cfg_lock);
    memset(&module_cfg, 0, sizeof module_cfg);
  }
  void TearDown() override {
    cvn_mutex_destroy(&module_cfg_lock);
    fs::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_config runs. Opening it truncates, so a second call replaces the earlier file.
  void write_conf(const std::string &text) { std::ofstream(dir_ + "/res_moravi_phone.conf") << text; }

  // Runs a CLI handler and returns what it printed.
  static std::string run_cli(cvn_cli_entry &e) {
    // CLI_INIT runs on a copy, so whatever the handler stores in its entry stays out of the shared
    // table.
    cvn_cli_entry copy = e;
    copy.handler(&copy, CLI_INIT, nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const char *argv[] = {"moravi_phones", "show", "settings"};
    cvn_cli_args args{fds[1], 3, argv, "", "", 0, 0};
    EXPECT_EQ(copy.handler(&copy, CLI_HANDLER, &args), CLI_SUCCESS);
    // Without closing the write end, the read loop would never see end of file. The handler has
    // already finished by now, so its whole output has to fit in the pipe's buffer.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    return out;
  }

  // Returns the text from the prefix through its newline: a prefix at 5 with the newline at 10
  // gives 6 characters.
  static std::string line_of(const std::string &out, const std::string &prefix) {
    size_t p = out.find(prefix);
    if (p == std::string::npos) return "<missing>";
    return out.substr(p, out.find('\n', p) - p + 1);
  }

  std::string dir_;
};

struct auth_case {
  const char *name;
  const char *general;  // lines of the [general] section
  uint32_t flags;
  const char *cli_line;  // the Config Authentication line
};

// Order matters in the flag word. `mac` alone leaves 0x08 with 0x01 clear, and a later `pin` gives
// 0x0b, while `pin` first and `mac` second gives 0x0a. The CLI text is compared to the last blank.
const std::vector<auth_case> kAuthCases = {
    {"no_key", "", 0x01, "Config Authentication: disabled\n"},
    {"mac_alone", "config_auth=mac\n", 0x08, "Config Authentication: mac \n"},
    {"mac_then_pin", "config_auth=mac\nconfig_auth=pin\n", 0x0b, "Config Authentication: mac pin\n"},
    {"pin_then_mac", "config_auth=pin\nconfig_auth=mac\n", 0x0a, "Config Authentication: mac pin\n"},
    {"pin_and_globalpin", "config_auth=pin\nconfig_auth=globalpin\n", 0x07, "Config Authentication: pinglobalpin\n"},
    {"mac_pin", "config_auth=MAC_PIN\n", 0x0b, "Config Authentication: mac pin\n"},
    {"mac_globalpin", "config_auth=mac_globalpin\n", 0x0d, "Config Authentication: mac globalpin\n"},
    {"disabled", "config_auth=disabled\n", 0x01, "Config Authentication: disabled\n"},
    {"unknown_value", "config_auth=bogus\n", 0x01, "Config Authentication: disabled\n"},
    {"userlist_any_case", "userlist_auth=GlobalPin\n", 0x11, "Config Authentication: disabled\n"},
    {"userlist_then_disabled", "userlist_auth=globalpin\nuserlist_auth=disabled\n", 0x01,
     "Config Authentication: disabled\n"},
};

// The cases share one module_cfg with no zeroing between them, so a load must not build on the
// flags before it: 0x04 left from pin_and_globalpin would turn the 0x0b of mac_pin into 0x0f.
TEST_F(SettingsTest, FlagWordAndCliLine) {
  for (const auth_case &c : kAuthCases) {
    SCOPED_TRACE(c.name);
    write_conf(std::string("[general]\n") + c.general);
    ASSERT_EQ(load_config(), 0);
    EXPECT_EQ(module_cfg.auth_flags, c.flags);
    EXPECT_EQ(line_of(run_cli(phone_settings_cli[0]), "Config Authentication:"), c.cli_line);
  }
}

TEST_F(SettingsTest, DefaultsAndFullOutput) {
  write_conf("[general]\n");
  ASSERT_EQ(load_config(), 0);
  EXPECT_EQ(run_cli(phone_settings_cli[0]),
            "---- Moravi Phone Module Global Settings ---- \n"
            "GlobalPin: <Not Set>\n"
            "Registration Addr: <Not Set>\n"
            "Registration Port: 5060\n"
            "Service Name: Moravi Phone Config Server\n"
            "Service Discovery: Enabled\n"
            "Userlist Authentication: disabled\n"
            "Config Authentication: disabled\n"
            "File Directory: " +
                dir_ + "/data/moravi_phones\n");
  // The listing does not show the message context, so its default is checked in the structure.
  EXPECT_STREQ(module_cfg.message_context, "tova_message_context");
}

// The 13-digit port is cut to 9 characters. The URL prefix gains a closing slash, while the
// directory that already ends in one keeps just that one. Keys match in any case, and an unknown
// key does not fail the load.
TEST_F(SettingsTest, ValuesCutAndSecretsHidden) {
  write_conf(
      "[general]\n"
      "GLOBALPIN=4321\n"
      "registration_port=1234567890123\n"
      "registration_address=10.1.2.3\n"
      "service_discovery_enabled=no\n"
      "firmware_url_prefix=http://fw.example/path\n"
      "firmware_package_directory=/srv/fw/\n"
      "unknown_key=whatever\n");
  ASSERT_EQ(load_config(), 0);
  EXPECT_STREQ(module_cfg.registration_port, "123456789");
  EXPECT_STREQ(module_cfg.firmware_url_prefix, "http://fw.example/path/");
  EXPECT_STREQ(module_cfg.firmware_package_directory, "/srv/fw/");
  EXPECT_STREQ(module_cfg.firmware_config_file, "/srv/fw/moravi_phones_firmware.conf");
  std::string out = run_cli(phone_settings_cli[0]);
  // Searches the whole output, so the PIN may not turn up on another line either.
  EXPECT_EQ(out.find("4321"), std::string::npos);
  EXPECT_EQ(line_of(out, "GlobalPin:"), "GlobalPin: <Set>\n");
  EXPECT_EQ(line_of(out, "Service Discovery:"), "Service Discovery: Disabled\n");
  EXPECT_EQ(line_of(out, "Registration Addr:"), "Registration Addr: 10.1.2.3\n");
}

// A key or value that [general] cannot use is named with its line, and the configuration
// authentication then in force is said; what the line means stays as before (ignored, or taken as
// it stands). Secrets never reach the log.
TEST_F(SettingsTest, UnusableLinesAreNamedWithTheAuthenticationInForce) {
  struct {
    const char *line;
    const char *warning;
    const char *in_force;
  } cases[] = {
      {"config_auht = pin",
       "Configuration file res_moravi_phone.conf, line 2: 'config_auht' is not a key of "
       "[general]; the line is ignored.\n",
       "Configuration authentication in force: disabled (a phone with a valid certificate gets the configuration "
       "of any user it names)\n"},
      {"config_auth = pine",
       "Configuration file res_moravi_phone.conf, line 2: config_auth = pine is not one of "
       "mac_pin, mac_globalpin, mac, pin, globalpin, disabled; the line is ignored.\n",
       "Configuration authentication in force: disabled (a phone with a valid certificate gets the configuration "
       "of any user it names)\n"},
      {"userlist_auth = pin",
       "Configuration file res_moravi_phone.conf, line 2: userlist_auth = pin is not one of "
       "disabled, globalpin; the line is ignored.\n",
       "Configuration authentication in force: mac pin\n"},
      {"registration_port = 50x60",
       "Configuration file res_moravi_phone.conf, line 2: registration_port = 50x60 is "
       "not a port number; phones are given it as it stands.\n",
       "Configuration authentication in force: mac pin\n"},
      {"service_discovery_enabled = maybe",
       "Configuration file res_moravi_phone.conf, line 2: "
       "service_discovery_enabled = maybe is neither yes nor no; service "
       "discovery is off.\n",
       "Configuration authentication in force: mac pin\n"},
      {"globalpni = 9876",
       "Configuration file res_moravi_phone.conf, line 2: 'globalpni' is not a key of "
       "[general]; the line is ignored.\n",
       "Configuration authentication in force: mac pin\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const bool sets_auth = std::string(c.line).rfind("config_au", 0) == 0;
    write_conf(std::string("[general]\n") + c.line + (sets_auth ? "\n" : "\nconfig_auth = mac_pin\n"));
    cvtest::log_clear();
    ASSERT_EQ(load_config(), 0);
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, c.warning), 1u);
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, c.in_force), 1u);
    EXPECT_EQ(cvtest::log_entries().size(), 2u);
    for (const auto &e : cvtest::log_entries()) EXPECT_EQ(e.text.find("9876"), std::string::npos);
  }
  EXPECT_STREQ(module_cfg.registration_port, "5060");
  write_conf("[general]\nregistration_port = 50x60\n");
  ASSERT_EQ(load_config(), 0);
  EXPECT_STREQ(module_cfg.registration_port, "50x60");

  // Every key of its list, each with a usable value: nothing to say.
  write_conf(
      "[general]\nglobalpin=1\nregistration_address=a\nregistration_port=5060\nmessage_context=c\n"
      "service_name=s\nfile_directory=/d\nservice_discovery_enabled=off\nuserlist_auth=GlobalPin\n"
      "config_auth=Mac\nfirmware_url_prefix=http://f\nfirmware_package_directory=/p\n");
  cvtest::log_clear();
  ASSERT_EQ(load_config(), 0);
  EXPECT_TRUE(cvtest::log_entries().empty());
}

TEST_F(SettingsTest, OnlyFirstGeneralSectionIsRead) {
  write_conf("[General]\nservice_name=first\n[general]\nservice_name=second\n[other]\nglobalpin=1\n");
  ASSERT_EQ(load_config(), 0);
  EXPECT_STREQ(module_cfg.service_name, "first");
  EXPECT_STREQ(module_cfg.globalpin, "");
}

// A successful load resets keys that are gone from the file, whereas a failed one returns -1 and
// leaves the previous values in place. Both a missing file and one that cannot be parsed count as
// failures.
TEST_F(SettingsTest, RemovedKeyReturnsToDefaultMissingFileKeepsAll) {
  write_conf("[general]\nservice_name=custom\nmessage_context=ctx\n");
  ASSERT_EQ(load_config(), 0);
  write_conf("[general]\nmessage_context=ctx\n");
  ASSERT_EQ(load_config(), 0);
  EXPECT_STREQ(module_cfg.service_name, "Moravi Phone Config Server");
  fs::remove(dir_ + "/res_moravi_phone.conf");
  EXPECT_EQ(load_config(), -1);
  EXPECT_STREQ(module_cfg.message_context, "ctx");
  write_conf("this is not a configuration\n");
  EXPECT_EQ(load_config(), -1);
  EXPECT_STREQ(module_cfg.message_context, "ctx");
  EXPECT_EQ(phone_settings_message_context(), "ctx");
}

// A reply reads the message context while another thread holds the settings lock (as a reload
// does): the read must not wait for it.
TEST_F(SettingsTest, MessageContextIsReadWhileTheSettingsLockIsHeld) {
  write_conf("[general]\nmessage_context=held_ctx\n");
  ASSERT_EQ(load_config(), 0);
  std::promise<void> locked, release;
  std::thread reload([&] {
    cvn_mutex_lock(&module_cfg_lock);
    locked.set_value();
    release.get_future().wait();
    cvn_mutex_unlock(&module_cfg_lock);
  });
  // Waits until the other thread really holds the lock; otherwise the read could run before it and
  // prove nothing.
  locked.get_future().wait();
  // A read that took the lock would hang here, since the release comes only afterwards.
  EXPECT_EQ(phone_settings_message_context(), "held_ctx");
  release.set_value();
  reload.join();
}

// No file is written, so the zeroes from SetUp must survive. Even the flag word stays 0 rather
// than its default 0x01, which shows that defaults are not applied when the first read fails.
TEST_F(SettingsTest, FirstReadFailureLeavesEverythingEmpty) {
  EXPECT_EQ(load_config(), -1);
  EXPECT_EQ(module_cfg.auth_flags, 0u);
  EXPECT_EQ(module_cfg.service_discovery_enabled, 0);
  EXPECT_STREQ(module_cfg.file_directory, "");
}

// Needs no load_config, as the version line does not depend on the settings.
TEST_F(SettingsTest, VersionLine) {
  EXPECT_EQ(run_cli(phone_settings_cli[1]), "Moravi Phone Module for Corvane Version 10.0_1.0.1\n");
}

}  // namespace
