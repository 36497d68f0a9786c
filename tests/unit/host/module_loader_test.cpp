// The module loader with real module files (built by the tests) and with descriptors linked into
// this program, and the host's module commands.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/module.h"
#include "corvane_testing.h"

namespace {

// The directory is fixed at build time by a macro that must expand to a string literal or
// something else a std::string can be built from.
const std::string fixture_dir = CVTEST_FIXTURE_DIR;

// Whether the module file is still mapped into the process.
bool file_open(const std::string &file) {
  // RTLD_NOLOAD gives a handle only when the file is already mapped, so asking does not load it.
  // The handle still counts as a reference and must be closed, or this check would itself keep the
  // file mapped.
  void *h = dlopen((fixture_dir + "/" + file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

bool has_command(const std::string &command) {
  // The list is held in a variable because begin() and end() must come from the same vector; two
  // calls would give two.
  std::vector<std::string> all = cvtest::cli_commands();
  return std::find(all.begin(), all.end(), command) != all.end();
}

// TearDown unloads whatever a test left loaded, even when an ASSERT ended it early, so the next
// test starts with no modules.
class ModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override { cvtest::set_module_dir(fixture_dir); }
  void TearDown() override { cvtest::module_unload_all(); }
};

TEST_F(ModuleFiles, LoadReloadUnloadRunTheEntryPointsAndCloseTheFile) {
  std::string why;
  ASSERT_TRUE(cvtest::module_load("fixture_ok.so", &why)) << why;
  EXPECT_EQ(std::vector<std::string>{"fixture_ok"}, cvtest::modules_loaded());
  EXPECT_EQ("$Revision: 1 $", cvtest::file_versions()["fixture_ok.cpp"]);
  EXPECT_EQ("loads=1 reloads=0\n", cvtest::cli("fixture_ok show state"));
  // A reload runs in the file already mapped: the load count stays at 1 and only the reload count
  // moves.
  EXPECT_TRUE(cvtest::module_reload("fixture_ok"));
  EXPECT_EQ("loads=1 reloads=1\n", cvtest::cli("fixture_ok show state"));

  // Unloading must take back all that loading added: the command, the file version, the mapping
  // and the entry in the list.
  ASSERT_TRUE(cvtest::module_unload("fixture_ok"));
  EXPECT_FALSE(has_command("fixture_ok show state"));
  EXPECT_EQ(0u, cvtest::file_versions().count("fixture_ok.cpp"));
  EXPECT_FALSE(file_open("fixture_ok.so"));
  EXPECT_TRUE(cvtest::modules_loaded().empty());

  // Opened afresh: the module's state starts over.
  ASSERT_TRUE(cvtest::module_load(fixture_dir + "/fixture_ok.so"));
  // Had the old mapping survived, its counters would have gone on from loads=1 reloads=1 instead
  // of starting again.
  EXPECT_EQ("loads=1 reloads=0\n", cvtest::cli("fixture_ok show state"));
}

TEST_F(ModuleFiles, FilesThatDoNotLoadLeaveNothingBehind) {
  for (const char *file : {"fixture_failing.so", "fixture_nodesc.so", "missing.so"}) {
    // Declared inside the loop, so a reason found in it comes from this file and not from the one
    // before.
    std::string why;
    EXPECT_FALSE(cvtest::module_load(file, &why)) << file;
    EXPECT_FALSE(why.empty()) << file;
    EXPECT_FALSE(file_open(file)) << file;
  }
  // The failing load registered a command; its unload, called after the failure, removed it.
  EXPECT_FALSE(has_command("fixture_failing show state"));
  EXPECT_TRUE(cvtest::modules_loaded().empty());
  EXPECT_EQ(0u, cvtest::file_versions().count("fixture_failing.cpp"));
}

TEST_F(ModuleFiles, ALoadedFileIsNotLoadedTwice) {
  ASSERT_TRUE(cvtest::module_load("fixture_ok.so"));
  EXPECT_FALSE(cvtest::module_load("fixture_ok.so"));
  // The same file under another spelling of its path, provided the fixture directory is named
  // test_modules. It must be refused like the plain name.
  EXPECT_FALSE(cvtest::module_load(fixture_dir + "/../test_modules/fixture_ok.so"));
  EXPECT_EQ(std::vector<std::string>{"fixture_ok"}, cvtest::modules_loaded());
  // The count is still 1, so the refused attempts did not run the load entry point again.
  EXPECT_EQ("loads=1 reloads=0\n", cvtest::cli("fixture_ok show state"));
}

// Descriptors linked into this program, recording every entry point they see.
std::vector<std::string> events;

// The parameters are the results that load and reload return. Each pair of values makes a separate
// type with its own functions and its own info, so four modules come from one body, and the name
// in info tells their records apart.
template <int Load, int Reload>
struct linked {
  static int load() {
    events.push_back(std::string(info.name) + ":load");
    return Load;
  }
  static int reload() {
    events.push_back(std::string(info.name) + ":reload");
    return Reload;
  }
  static int unload() {
    events.push_back(std::string(info.name) + ":unload");
    return 0;
  }
  static const cvn_module_info info;
};

using linked_a = linked<0, 0>;
using linked_b = linked<0, -1>;
using linked_failing = linked<-1, 0>;
using linked_declining = linked<CVN_MODULE_LOAD_DECLINE, 0>;
// Each descriptor is defined as a specialization before its first use. Inside such a definition
// load, reload and unload are looked up in the class, so each descriptor points to the functions
// of its own type.
template <>
const cvn_module_info linked_a::info = {load, reload, unload, "linked_a", "A", 0, 0};
template <>
const cvn_module_info linked_b::info = {load, reload, unload, "linked_b", "B", 0, 0};
template <>
const cvn_module_info linked_failing::info = {load, reload, unload, "linked_failing", "F", 0, 0};
template <>
const cvn_module_info linked_declining::info = {load, reload, unload, "linked_declining", "D", 0, 0};

// The record of events is global and is cleared before each test. TearDown unloads the modules
// while their descriptors are still registered, and only then removes those.
class LinkedModules : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    for (const cvn_module_info *i : infos) cvn_module_register(i);
  }
  void TearDown() override {
    cvtest::module_unload_all();
    for (const cvn_module_info *i : infos) cvn_module_unregister(i);
  }
  const cvn_module_info *infos[4] = {&linked_a::info, &linked_b::info, &linked_failing::info, &linked_declining::info};
};

TEST_F(LinkedModules, ReloadAllInLoadOrderAndUnloadAllInReverse) {
  // Loaded in the opposite order to their registration, so the expected lists can only come from
  // the load order.
  ASSERT_TRUE(cvtest::module_load_linked("linked_b"));
  ASSERT_TRUE(cvtest::module_load_linked("linked_a"));
  EXPECT_FALSE(cvtest::module_load_linked("linked_a"));
  EXPECT_EQ((std::vector<std::string>{"linked_b", "linked_a"}), cvtest::modules_loaded());
  // The result names the modules whose reload failed. linked_b returns -1 and is listed, yet
  // linked_a after it is still reloaded.
  EXPECT_EQ(std::vector<std::string>{"linked_b"}, cvtest::module_reload_all());
  EXPECT_FALSE(cvtest::module_reload("linked_b"));
  // Module names are matched without regard to case.
  EXPECT_TRUE(cvtest::module_reload("LINKED_A"));
  cvtest::module_unload_all();
  // The refused second load of linked_a leaves no entry. The first two reloads come from reloading
  // all, the next two from the single calls, and unloading runs from the last loaded to the first.
  EXPECT_EQ((std::vector<std::string>{"linked_b:load", "linked_a:load", "linked_b:reload", "linked_a:reload",
                                      "linked_b:reload", "linked_a:reload", "linked_a:unload", "linked_b:unload"}),
            events);
  EXPECT_FALSE(cvtest::module_unload("linked_a"));
  EXPECT_FALSE(cvtest::module_reload("linked_a"));
}

TEST_F(LinkedModules, FailedLoadIsFollowedByUnloadAndDeclineIsNot) {
  EXPECT_FALSE(cvtest::module_load_linked("linked_failing"));
  EXPECT_FALSE(cvtest::module_load_linked("linked_declining"));
  EXPECT_FALSE(cvtest::module_load_linked("no_such_module"));
  EXPECT_TRUE(cvtest::modules_loaded().empty());
  // A load that returns -1 is followed by unload so it can clean up what it began. A declined load
  // gets no such call, and an unknown name reaches no entry point.
  EXPECT_EQ((std::vector<std::string>{"linked_failing:load", "linked_failing:unload", "linked_declining:load"}),
            events);
}

TEST(FullyBooted, BitFollowsTheHost) {
  cvtest::set_fully_booted(true);
  // The mask singles out one bit, so other options that happen to be set do not affect the result.
  EXPECT_EQ(CVN_OPT_FLAG_FULLY_BOOTED, cvn_options() & CVN_OPT_FLAG_FULLY_BOOTED);
  cvtest::set_fully_booted(false);
  EXPECT_EQ(0u, cvn_options() & CVN_OPT_FLAG_FULLY_BOOTED);
}

// The host's own commands, with the host's services running in temporary directories.
class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.start());
    cvtest::set_module_dir(fixture_dir);
  }
  cvtest::host_fixture host_;
};

// The commands build on each other: the module loaded first is listed, reloaded and completed
// before it is unloaded, and the same commands then report that it is missing.
TEST_F(HostCommands, ModuleCommandsPrintWhatHappened) {
  EXPECT_EQ("Loaded fixture_ok.so\n", cvtest::cli("module load fixture_ok.so"));
  EXPECT_EQ(
      "Module                         Description                              Use Count  Flags\n"
      "fixture_ok                     Loader test fixture                      0          0\n"
      "1 modules loaded\n",
      cvtest::cli("module show"));
  EXPECT_EQ("Module 'fixture_ok' reloaded successfully.\n", cvtest::cli("module reload fixture_ok"));
  EXPECT_EQ("", cvtest::cli("reload"));
  // Two reloads are counted: one from naming the module and one from the plain reload, which
  // prints nothing.
  EXPECT_EQ("loads=1 reloads=2\n", cvtest::cli("fixture_ok show state"));
  // Completion gives back the finished last word, not the whole command line.
  EXPECT_EQ(std::vector<std::string>{"fixture_ok"}, cvtest::cli_complete("module reload fix"));
  EXPECT_EQ("Unloaded fixture_ok\n", cvtest::cli("module unload fixture_ok"));
  EXPECT_EQ("No module named 'fixture_ok' is loaded.\n", cvtest::cli("module unload fixture_ok"));
  EXPECT_EQ("No module named 'fixture_ok' is loaded.\n", cvtest::cli("module reload fixture_ok"));
  std::string failed = cvtest::cli("module load fixture_failing.so");
  // Position 0 means the output begins with this text. The reason that follows is left open.
  EXPECT_EQ(0u, failed.find("Unable to load module fixture_failing.so: ")) << failed;
  EXPECT_EQ("Usage: module load <file>\n       Loads a module file from the module directory.\n",
            cvtest::cli("module load"));
}

TEST_F(HostCommands, VersionHelpAndStop) {
  EXPECT_EQ("Corvane 1.0.0\n", cvtest::cli("core show version"));
  std::string help = cvtest::cli("core show help core show");
  for (const char *line : {"core show help                           Display help list, or help on the commands of a "
                           "topic\n",
                           "core show version                        Show the host's version\n"})
    EXPECT_NE(std::string::npos, help.find(line)) << help;
  // Help for a topic lists the commands under it and leaves out those of other topics, whereas a
  // full command name gives its usage text.
  EXPECT_EQ(std::string::npos, help.find("module show")) << help;
  EXPECT_EQ("Usage: core show version\n       Shows the host's version.\n",
            cvtest::cli("core show help core show version"));
  EXPECT_EQ("No such command 'no such'.\n", cvtest::cli("core show help no such"));
  // The command is refused with a message and the test program goes on running.
  EXPECT_EQ("This host cannot be stopped from here.\n", cvtest::cli("core stop now"));
}

}  // namespace
