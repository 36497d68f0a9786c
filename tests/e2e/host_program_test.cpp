// The corvane program: commands through the control socket and the console, and the ways it stops.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <filesystem>

#include "corvane_process.h"

namespace {

TEST(HostProgram, ControlSocketIsPrivateAndGoesAwayOnSigterm) {
  e2e::corvane_process host;
  host.write_corvane_conf({});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  EXPECT_NE(std::string::npos, host.output().find("Corvane is fully booted.\n"));

  struct stat st;
  std::string socket_path = host.data_dir() + "/corvane.ctl";
  ASSERT_EQ(0, stat(socket_path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(host.data_dir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  EXPECT_EQ(0, host.stop());
  EXPECT_NE(0, stat(socket_path.c_str(), &st));
}

// A data directory someone else made open to all, and a host started under a permissive umask:
// every file the host and the module create in it is the owner's alone.
TEST(HostProgram, FilesOfTheDataDirectoryAreOwnerOnly) {
  e2e::corvane_process host;
  std::filesystem::create_directories(host.data_dir());
  ASSERT_EQ(0, chmod(host.data_dir().c_str(), 0755));
  host.write_corvane_conf({"res_moravi_phone.so"});
  const mode_t old_mask = umask(0);
  const bool started = host.start();
  umask(old_mask);
  ASSERT_TRUE(started);
  ASSERT_TRUE(host.wait_booted()) << host.output();
  ASSERT_TRUE(host.wait_for_output("module show", "res_moravi_phone ")) << host.output();
  int files = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(host.data_dir())) {
    struct stat st;
    ASSERT_EQ(0, lstat(entry.path().c_str(), &st));
    EXPECT_EQ(S_ISDIR(st.st_mode) ? 0700u : 0600u, st.st_mode & 0777) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 3) << "the database, its journal and the control socket at least";
  EXPECT_EQ(0, host.stop());
}

// A client that connects to the control socket and sends nothing holds up no command, and is
// dropped after a short deadline.
TEST(HostProgram, AnIdleControlClientBlocksNoOne) {
  e2e::corvane_process host;
  host.write_corvane_conf({});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = host.data_dir() + "/corvane.ctl";
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, connect(idle, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
  const auto start = std::chrono::steady_clock::now();
  e2e::exec_result r = host.exec("module show", std::chrono::seconds(5));
  printf("a command next to an idle client ran in %lld ms\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  EXPECT_EQ(0, r.status);
  pollfd p{idle, POLLIN, 0};
  EXPECT_EQ(1, poll(&p, 1, 8000)) << "the idle client is dropped";
  char c;
  EXPECT_EQ(0, read(idle, &c, 1));
  close(idle);
  EXPECT_EQ(0, host.stop());
}

TEST(HostProgram, CoreStopNowEndsTheHost) {
  e2e::corvane_process host;
  host.write_corvane_conf({});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  EXPECT_EQ("Stopping now.\n", host.exec("core stop now").output);
  EXPECT_EQ(0, host.wait_exit()) << host.output();
}

// Standard input that is not a terminal is read as plain lines; its end stops the host.
TEST(HostProgram, ConsoleRunsItsInputAndEndsWithIt) {
  struct {
    const char *input;
    const char *printed;
  } cases[] = {
      {"core show version\n", "Corvane 1.0.0\n"},
      {"core show version\nquit\ncore show help\n", "Corvane 1.0.0\n"},
      {"no such thing",
       "No such command 'no such thing' (type 'core show help no such thing' for other possible commands)\n"},
  };
  for (const auto &c : cases) {
    e2e::corvane_process host;
    host.write_corvane_conf({});
    host.set_input(c.input);
    ASSERT_TRUE(host.start({"--console"}));
    EXPECT_EQ(0, host.wait_exit()) << host.output();
    std::string out = host.output();
    EXPECT_NE(std::string::npos, out.find(c.printed)) << out;
    EXPECT_EQ(std::string::npos, out.find("Show the host's version")) << out;  // nothing after "quit" ran
  }
}

TEST(HostProgram, UnreadableHostConfigurationStopsTheBoot) {
  e2e::corvane_process host;
  host.write_config("corvane.conf", "load => before any section\n");
  ASSERT_TRUE(host.start());
  EXPECT_EQ(1, host.wait_exit()) << host.output();
}

TEST(HostProgram, ExecWithoutARunningHostFails) {
  e2e::corvane_process host;
  e2e::exec_result r = host.exec("core show version");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.output.find("Unable to connect to the host at " + host.data_dir() + "/corvane.ctl: ")) << r.output;
}

// A script can rely on --exec's status: 0 only when the command ran and succeeded.
TEST(HostProgram, ExecStatusSaysWhetherTheCommandSucceeded) {
  e2e::corvane_process host;
  host.write_corvane_conf({});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_booted()) << host.output();
  struct {
    const char *command;
    int status;
    const char *output;  // the start of what it printed
  } cases[] = {
      {"core show version", 0, "Corvane "},
      {"no such thing", 1, "No such command 'no such thing'"},
      {"channel show SIP/none-00000001", 1, "No such channel 'SIP/none-00000001'"},
      {"module load no_such_module.so", 1, ""},
      {"channel show", 1, ""},  // its usage
  };
  for (const auto &c : cases) {
    e2e::exec_result r = host.exec(c.command);
    EXPECT_EQ(c.status, r.status) << c.command << ": " << r.output;
    EXPECT_EQ(0u, r.output.find(c.output)) << c.command << ": " << r.output;
    EXPECT_EQ(std::string::npos, r.output.find('\0')) << c.command;
  }
  EXPECT_EQ(0, host.stop());
}

// Runs the program with `args` and no host behind it; its exit status and standard output.
std::pair<int, std::string> run_program(const std::string &args) {
  const std::string command = std::string(CORVANE_BIN) + " " + args + " 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HostProgram, HelpAndVersionAnswerWithoutAHost) {
  auto [help_status, help] = run_program("--help");
  EXPECT_EQ(0, help_status);
  EXPECT_EQ(0u, help.find("Usage: corvane --config DIR --data DIR [--console]\n")) << help;
  auto [version_status, version] = run_program("--version");
  EXPECT_EQ(0, version_status);
  EXPECT_EQ("Corvane 1.0.0\nres_moravi_phone 10.0_1.0.1\n", version);
  EXPECT_EQ(2, run_program("--bogus").first);
}

// A start that cannot work says why and stops: a configuration directory that does not exist, or
// a data directory that cannot hold the control socket. Without sip.conf the host runs, and says
// that SIP is off.
TEST(HostProgram, StartProblemsAreNamed) {
  {
    e2e::corvane_process host;
    host.write_corvane_conf({});
    ASSERT_TRUE(host.start({"--config", host.config_dir() + "/none"}));
    EXPECT_EQ(1, host.wait_exit()) << host.output();
    EXPECT_NE(std::string::npos,
              host.output().find("The configuration directory " + host.config_dir() + "/none does not exist.\n"))
        << host.output();
  }
  {
    e2e::corvane_process host;
    host.write_corvane_conf({});
    const std::string deep = host.data_dir() + "/" + std::string(120, 'd');
    ASSERT_TRUE(host.start({"--data", deep}));
    EXPECT_EQ(1, host.wait_exit()) << host.output();
    EXPECT_NE(std::string::npos, host.output().find("Unable to open the control socket " + deep +
                                                    "/corvane.ctl in the data directory " + deep + ": "))
        << host.output();
  }
  {
    e2e::corvane_process host;
    host.write_corvane_conf({});
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.wait_booted()) << host.output();
    EXPECT_NE(std::string::npos, host.output().find("sip.conf is missing from the configuration directory; the SIP "
                                                    "transport stays off and no phone can reach the host.\n"))
        << host.output();
    EXPECT_EQ(0, host.stop());
  }
}

}  // namespace
