// The corvane program booting with the phone module: the module is listed and answers on the CLI,
// and SIGTERM unloads it and ends the host cleanly.
#include <gtest/gtest.h>

#include "corvane_process.h"

namespace {

constexpr const char *MODULE_FILE = "res_moravi_phone.so";

TEST(ModuleBoot, BootsWithTheModuleAndStopsOnSigterm) {
  e2e::corvane_process host;
  host.write_corvane_conf({MODULE_FILE});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  EXPECT_TRUE(host.wait_for_output("module show", "res_moravi_phone ")) << host.output();

  e2e::exec_result version = host.exec("moravi_phones show version");
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("Moravi Phone Module for Corvane Version 10.0_1.0.1\n", version.output);

  EXPECT_EQ(0, host.stop()) << host.output();
}

}  // namespace
