// The host's "dialplan show" and "database show" commands, with the host services running.
#include <gtest/gtest.h>

#include "corvane/db.h"
#include "corvane_testing.h"
#include "msg_test_util.h"

namespace {

using namespace host_msg_test;

// Compares the text of two CLI listings with dialplan entries and database rows written just
// before, and checks that the database path exists only while the host runs.
TEST(MsgCli, DialplanAndDatabaseShow) {
  cvtest::host_fixture host;
  ASSERT_TRUE(host.start());
  EXPECT_EQ(host.data_dir() + "/corvane.sqlite3", cvtest::db_path());
  cvn_context_find_or_create(nullptr, nullptr, "cli_ctx", REGISTRAR);
  add("cli_ctx", "proxy", 1, "Set", "MESSAGE(custom_data)=mark_all_outbound");
  add("cli_ctx", "proxy", 2, "MessageSend", "moravi_phone:tova", "send");
  // Added last but expected first: the listing puts auto_hint_6001 ahead of proxy, whatever the
  // order of adding. Its one hint also counts as a priority, hence 3 priorities in 2 extensions.
  cvn_add_extension("cli_ctx", 1, "auto_hint_6001", PRIORITY_HINT, nullptr, nullptr, "SIP/6001", nullptr, nullptr,
                    REGISTRAR);
  EXPECT_EQ(
      "[ Context 'cli_ctx' created by 'msg_tests' ]\n"
      "  'auto_hint_6001'     => hint: SIP/6001                                 [msg_tests]\n"
      "  'proxy'              => 1. Set(MESSAGE(custom_data)=mark_all_outbound) [msg_tests]\n"
      "                          2. [send] MessageSend(moravi_phone:tova) [msg_tests]\n"
      "\n"
      "-= 2 extensions (3 priorities) in 1 contexts. =-\n",
      cvtest::cli("dialplan show cli_ctx"));
  EXPECT_EQ("There is no existence of 'nope' context\n", cvtest::cli("dialplan show nope"));

  cvn_db_put("Fam", "k1", "v1");
  cvn_db_put("Other", "k2", "v2");
  EXPECT_EQ("/Fam/k1                                           : v1                       \n1 results found.\n",
            cvtest::cli("database show Fam"));
  // The unfiltered count covers both families, so the test relies on the database holding no other
  // rows here.
  EXPECT_NE(std::string::npos, cvtest::cli("database show").find("2 results found.\n"));
  cvn_context_destroy(nullptr, REGISTRAR);
  host.stop();
  EXPECT_EQ("", cvtest::db_path());
}

}  // namespace
