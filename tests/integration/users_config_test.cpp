// The module loaded into the host: phones and lines follow the module's file and the host's SIP,
// users and voicemail files through the host's reloads, and the hints follow them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "corvane/logger.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "corvane_testing_users.h"

namespace {

const char *const MODULE_CONF =
    "[general]\n"
    "[alice]\ntype=phone\nline=6001\nexternal_line=trunk1\n"
    "[bob]\ntype=phone\nline=6002\n"
    "[trunk1]\ntype=external_line\nserver_address=sip.example\n";

const char *const SIP_CONF = "[general]\nbindaddr=127.0.0.1\nbindport=0\n[6001]\nsecret=a\n[6002]\nsecret=b\n";

bool has_hint(const std::string &context, const std::string &line) {
  return cvtest::has_priority(context, "auto_hint_" + line, -1, "SIP/" + line + ",CustomPresence:" + line, "");
}

class UsersModule : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    host.write_config("res_moravi_phone.conf", MODULE_CONF);
    host.write_config("sip.conf", SIP_CONF);
    host.write_config("users.conf", "[general]\n");
    host.write_config("voicemail.conf", "[general]\n[default]\n6001 => 1234,Alice\n");
    ASSERT_TRUE(host.start());
    std::string error;
    ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH, &error)) << error;
  }
  void TearDown() override {
    cvtest::module_unload_all();
    host.stop();
  }
  cvtest::host_fixture host;
};

TEST_F(UsersModule, HintsForInternalLinesAfterLoad) {
  std::string plan = cvtest::cli("dialplan show default");
  EXPECT_NE(plan.find("auto_hint_6001"), std::string::npos) << plan;
  EXPECT_NE(plan.find("auto_hint_6002"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("auto_hint_trunk1"), std::string::npos) << plan;
  EXPECT_TRUE(has_hint("default", "6001"));
  EXPECT_EQ(cvtest::presence_get("CustomPresence:6001").state, 2);  // available from creation
  EXPECT_FALSE(cvtest::presence_get("CustomPresence:trunk1").known);
}

TEST_F(UsersModule, HostReloadWithNewSipContextMovesHints) {
  host.write_config("sip.conf", std::string(SIP_CONF) + "[6001]\ncontext=sales\n");
  cvtest::cli("reload");
  EXPECT_TRUE(has_hint("sales", "6001"));
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr));
  EXPECT_TRUE(has_hint("default", "6002"));

  // The SIP driver alone rereading its file has the same effect.
  host.write_config("sip.conf", "[general]\ncontext=office\n");
  ASSERT_EQ(cvtest::config_module_load_file("chan_corvsip", "sip.conf"), 0);
  EXPECT_TRUE(has_hint("office", "6001"));
  EXPECT_FALSE(cvtest::find_priority("sales", "auto_hint_6001", -1, nullptr));
}

// One host reload delivers sip.conf, users.conf (twice) and voicemail.conf and then reloads the
// module: the configuration pass runs once for all of them, exactly as a reload of the module
// alone runs it, and still sees every file the hooks delivered.
TEST_F(UsersModule, HostReloadRunsTheConfigurationPassOnce) {
  host.write_config("res_moravi_phone.conf", std::string(MODULE_CONF) + "[untyped]\nline=6001\n");
  const std::string warning = "No type set for untyped\n";
  cvtest::log_clear();
  cvtest::cli("module reload res_moravi_phone");
  const size_t one_pass = cvtest::log_count(CVN_LOG_WARNING, warning);
  ASSERT_GT(one_pass, 0u);

  host.write_config("sip.conf", std::string(SIP_CONF) + "[6001]\ncontext=sales\n");
  cvtest::log_clear();
  cvtest::cli("reload");
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, warning), one_pass);
  EXPECT_TRUE(has_hint("sales", "6001"));

  // The SIP driver reloading on its own still runs the pass at once.
  host.write_config("sip.conf", "[general]\ncontext=office\n");
  cvtest::log_clear();
  ASSERT_EQ(cvtest::config_module_reload("chan_corvsip"), 0);
  EXPECT_TRUE(has_hint("office", "6001"));
  EXPECT_GE(cvtest::log_count(CVN_LOG_WARNING, warning), one_pass);
}

// A host reload whose module file is broken or gone still applies the host's files, with the
// module file as it last loaded, and says so; the next good module file takes over again.
TEST_F(UsersModule, HostReloadWithAnUnusableModuleFileStillAppliesTheHostFiles) {
  const std::string path = host.config_dir() + "/res_moravi_phone.conf";
  const struct {
    const char *what;
    bool missing;
  } cases[] = {{"a bad line", false}, {"no file", true}};
  for (const auto &c : cases) {
    host.write_config("res_moravi_phone.conf", MODULE_CONF);
    host.write_config("sip.conf", SIP_CONF);
    cvtest::cli("reload");
    ASSERT_TRUE(has_hint("default", "6001")) << c.what;
    if (c.missing) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      host.write_config("res_moravi_phone.conf", std::string(MODULE_CONF) + "just words\n");
    }
    host.write_config("sip.conf", std::string(SIP_CONF) + "[6001]\ncontext=sales\n");
    cvtest::log_clear();
    cvtest::cli("reload");
    EXPECT_TRUE(has_hint("sales", "6001")) << c.what;
    EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr)) << c.what;
    EXPECT_TRUE(has_hint("default", "6002")) << c.what;  // bob and his line stay
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING,
                                "Cannot use res_moravi_phone.conf: phones and lines keep the configuration last "
                                "loaded from it\n"),
              1u)
        << c.what;
  }
  host.write_config("res_moravi_phone.conf", "[general]\n[alice]\ntype=phone\nline=6001\n");
  cvtest::cli("reload");
  EXPECT_TRUE(has_hint("sales", "6001"));
  const std::string phones = cvtest::cli("moravi_phones show phones");
  EXPECT_NE(phones.find("alice"), std::string::npos) << phones;
  EXPECT_EQ(phones.find("bob"), std::string::npos) << phones;
}

TEST_F(UsersModule, RemovedPhoneSectionTakesItsLinesAlong) {
  host.write_config("res_moravi_phone.conf", "[general]\n[alice]\ntype=phone\nline=6001\n");
  host.write_config("sip.conf", "[general]\n");
  cvtest::cli("reload");
  EXPECT_TRUE(has_hint("default", "6001"));
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6002", -1, nullptr));
}

TEST_F(UsersModule, UnloadRemovesEveryHintAndContext) {
  host.write_config("sip.conf", std::string(SIP_CONF) + "[6002]\ncontext=sales\n");
  cvtest::cli("reload");
  ASSERT_TRUE(cvtest::context_exists("sales"));
  ASSERT_TRUE(cvtest::module_unload("res_moravi_phone"));
  EXPECT_FALSE(cvtest::context_exists("sales"));
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr));
}

}  // namespace

namespace {

// The host's files reach the module from the next load of each file on, never at registration.
TEST(UsersModuleHooks, HookedFilesAreSeenFromTheirNextLoad) {
  cvtest::log_set_echo(false);
  cvtest::host_fixture host;
  host.write_config("res_moravi_phone.conf", MODULE_CONF);
  host.write_config("sip.conf", "[general]\nbindaddr=127.0.0.1\nbindport=0\ncontext=office\n");
  host.write_config("voicemail.conf", "[general]\n[default]\n6001 => 1234\n");
  ASSERT_TRUE(host.start());
  std::string error;
  ASSERT_TRUE(cvtest::module_load(MORAVI_MODULE_PATH, &error)) << error;
  EXPECT_TRUE(has_hint("default", "6001"));
  EXPECT_FALSE(cvtest::context_exists("office"));

  ASSERT_EQ(cvtest::config_module_reload("chan_corvsip"), 0);
  EXPECT_TRUE(has_hint("office", "6001"));
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr));
  cvtest::module_unload_all();
  host.stop();
}

}  // namespace
