// An install and the module directory: `cmake --install` under a prefix of its own lays out the
// program, its library, the module, phone-cli and the sample configuration, and the installed
// program boots on that sample with the installed module; log lines name source files from the
// tree, not the building machine's paths; a configured module directory is taken from the
// configuration directory and one that does not exist stops the start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane_process.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr const char *MODULE_FILE = "res_moravi_phone.so";
constexpr const char *MESSAGE_CONTEXT = "tova_message_context";

// A temporary directory removed with everything in it at the end of its scope.
struct temp_dir {
  std::string path;
  temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-install-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs `args` with its output in `log`; its exit status, or -1.
int run(const std::vector<std::string> &args, const std::string &log) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The source files that the log lines of `output` name ("[time] LEVEL[tid]: FILE:LINE ..."), each
// of which must be a path from the tree's top: no line carries the path of the building machine.
std::set<std::string> logged_sources(const std::string &output) {
  EXPECT_EQ(std::string::npos, output.find(MORAVI_SOURCE_DIR "/")) << output;
  const std::regex line(R"(^\[[^\]]*\] [A-Z]+\[[0-9]+\]: ([^ :]+):[0-9]+ )");
  std::set<std::string> files;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    const fs::path file(m[1].str());
    EXPECT_TRUE(file.is_relative() && file.lexically_normal() == file && *file.begin() != "..") << text;
    files.insert(file.string());
  }
  return files;
}

TEST(Install, InstalledProgramBootsOnTheInstalledSampleWithTheInstalledModule) {
  temp_dir prefix;
  ASSERT_FALSE(prefix.path.empty());
  const std::string log = prefix.path + "/install.log";
  ASSERT_EQ(0, run({MORAVI_CMAKE_COMMAND, "--install", MORAVI_BUILD_DIR, "--prefix", prefix.path}, log))
      << read_file(log);

  const std::string bin = prefix.path + "/" MORAVI_INSTALL_BINDIR;
  const std::string module_dir = prefix.path + "/" MORAVI_INSTALL_MODULEDIR;
  const std::string sample = prefix.path + "/" MORAVI_INSTALL_CONFDIR;
  for (const std::string &file : {bin + "/corvane", bin + "/phone-cli", module_dir + "/" + MODULE_FILE})
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  for (const char *conf : {"corvane.conf", "sip.conf", "res_moravi_phone.conf", "manager.conf", "voicemail.conf"})
    EXPECT_TRUE(fs::is_regular_file(sample + "/" + conf)) << conf;

  e2e::corvane_process host(bin + "/corvane");
  for (const fs::directory_entry &entry : fs::directory_iterator(sample))
    fs::copy_file(entry.path(), host.config_dir() + "/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  // The sample's fixed ports belong to the demo: this run takes free ones.
  host.write_sip_conf(MESSAGE_CONTEXT);
  host.write_config("manager.conf", "[general]\nenabled = yes\nbindaddr = 127.0.0.1\nport = " +
                                        std::to_string(e2e::free_tcp_port()) + "\n");
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  ASSERT_TRUE(host.wait_for_log(e2e::kModuleStarted)) << host.output();
  EXPECT_TRUE(host.wait_for_output("module show", "res_moravi_phone ")) << host.output();
  // The installed program runs the installed host library, not the build's.
  const std::string maps = read_file("/proc/" + std::to_string(host.pid()) + "/maps");
  EXPECT_NE(std::string::npos, maps.find(prefix.path + "/")) << maps;
  EXPECT_EQ(std::string::npos, maps.find(MORAVI_BUILD_DIR "/")) << maps;
  EXPECT_EQ(0, host.stop()) << host.output();
  EXPECT_EQ(1u, logged_sources(host.output()).count("host/server/main.cpp")) << host.output();
}

TEST(ModuleDirectory, RelativeToTheConfigurationDirectoryAndAMissingOneStopsTheStart) {
  const std::string build_modules = fs::path(MORAVI_MODULE_PATH).parent_path().string();
  struct start_case {
    const char *name;
    const char *moduledir;  // null: corvane.conf names none
    bool boots;
  };
  const start_case cases[] = {
      {"the program's own module directory", nullptr, true},
      {"relative to the configuration directory", "mods", true},
      {"a directory that does not exist", "nowhere", false},
  };
  for (const start_case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::corvane_process host;
    fs::create_directory_symlink(build_modules, host.config_dir() + "/mods");
    std::string conf = c.moduledir ? std::string("[directories]\nmoduledir => ") + c.moduledir + "\n\n" : "";
    host.write_config("corvane.conf", conf + "[modules]\nload => " + MODULE_FILE + "\n");
    ASSERT_TRUE(host.start());
    if (c.boots) {
      ASSERT_TRUE(host.wait_booted()) << host.output();
      EXPECT_TRUE(host.wait_for_log(e2e::kModuleStarted)) << host.output();
      EXPECT_EQ(0, host.stop()) << host.output();
      // The host's lines and the module's (its settings file is missing here) alike.
      const std::set<std::string> files = logged_sources(host.output());
      EXPECT_EQ(1u, files.count("host/server/main.cpp")) << host.output();
      EXPECT_EQ(1u, files.count("core/res_moravi_phone.cpp")) << host.output();
    } else {
      EXPECT_EQ(1, host.wait_exit()) << host.output();
      EXPECT_NE(std::string::npos, host.output().find("The module directory " + host.config_dir() + "/" + c.moduledir +
                                                      " (moduledir of [directories] in corvane.conf)"))
          << host.output();
      EXPECT_EQ(std::string::npos, host.output().find("fully booted")) << host.output();
    }
  }
}

}  // namespace
