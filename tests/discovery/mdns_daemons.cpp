/*
 * Runs a private D-Bus daemon and an Avahi daemon as child processes, and lists the services Avahi
 * resolves by parsing the output of avahi-browse. The bus has to start first: start_bus() puts its
 * address into the environment, and the mDNS daemon, browser and publishers started later inherit
 * it. One temporary directory holds the configurations, the bus socket and the logs until the
 * destructor removes it. Readiness is found by polling, and a child is reaped by the same check
 * that notices its end.
 */
#include "mdns_daemons.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

// Starts `args` with stdin from /dev/null and stdout and stderr appended to `log`; the pid or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &log) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 is already the log when 2
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int res = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return res == 0 ? pid : -1;
}

// True once per child: the successful waitpid reaps it, and a later call for the same pid gets -1
// and returns false.
bool exited(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool can_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs a shell command line made by the test itself; its standard output and exit status.
int run(const std::string &command, std::string *out) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even when the caller wants no text, so the command is not cut off by a closed
  // pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  // This is a wait status, not the bare exit code: exit code 1 arrives as 256 on Linux. Zero still
  // means success, and -1 a failed popen.
  return pclose(p);
}

// Undoes the browser's escapes: "\DDD" (a decimal byte) and "\X".
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
    } else if (i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])) &&
               isdigit(static_cast<unsigned char>(s[i + 2])) && isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // stoi reads base ten despite the leading zero: "\032" gives 32, a space. Adding 3 here and
      // 1 in the loop passes all four characters.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else {
      out += s[++i];
    }
  }
  return out;
}

// The quoted words of a TXT field: "a" "b c".
std::vector<std::string> txt_words(const std::string &field) {
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = field.find('"', pos)) != std::string::npos) {
    size_t end = field.find('"', pos + 1);
    if (end == std::string::npos) break;
    words.push_back(field.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  // Sorted so that callers can compare whole vectors, whatever order the records arrive in.
  std::sort(words.begin(), words.end());
  return words;
}

std::string quoted(const std::string &s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the text, adds an escaped
  // quote and reopens: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

mdns_daemons::mdns_daemons() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "moravi-mdns-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ + "/run");
}

mdns_daemons::~mdns_daemons() {
  stop_all();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool mdns_daemons::start_bus() {
  write_file(dir_ + "/bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>unix:path=" +
                 dir_ +
                 "/bus</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"org.freedesktop.Avahi\"/>\n"
                 "    <allow send_destination=\"*\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  std::error_code ec;
  // A socket file left by an earlier bus goes first, so the path polled below belongs to the new
  // daemon.
  std::filesystem::remove(dir_ + "/bus", ec);
  bus_pid_ =
      spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"}, dir_ + "/bus.log");
  if (bus_pid_ < 0) return false;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
  return within_seconds(10, [&] { return can_connect(dir_ + "/bus"); });
}

bool mdns_daemons::start_mdns(std::string *why) {
  write_file(dir_ + "/avahi.conf",
             "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
             "[wide-area]\nenable-wide-area=no\n"
             "[publish]\npublish-workstation=no\npublish-hinfo=no\npublish-domain=no\n"
             "[reflector]\nenable-reflector=no\n");
  // A daemon that was killed leaves its pid file behind.
  std::error_code ec;
  std::filesystem::remove(dir_ + "/run/avahi-daemon/pid", ec);
  // Loopback of the daemon's own network namespace, with multicast switched on there; its runtime
  // directory is the temporary one, so it meets no other daemon's pid file or socket.
  std::string script = "mount --bind " + quoted(dir_ + "/run") +
                       " /run && ip link set lo up && ip link set lo multicast on && " +
                       "exec avahi-daemon --no-drop-root --no-chroot -f " + quoted(dir_ + "/avahi.conf");
  // unshare, sh and the final exec replace one another in one process, so mdns_pid_ is the
  // daemon's own pid and signals reach it directly. The private mount namespace keeps the bind
  // over /run away from the rest of the machine.
  mdns_pid_ = spawn({"unshare", "--net", "--mount", "sh", "-c", script}, dir_ + "/avahi.log");
  if (mdns_pid_ < 0) {
    *why = "cannot start unshare";
    return false;
  }
  bool died = false;
  // A daemon that died also ends the wait, instead of using up the 20 seconds; `died` tells the
  // two outcomes apart.
  bool up = within_seconds(20, [&] {
    if (exited(mdns_pid_)) {
      died = true;
      return true;
    }
    return run("avahi-browse -pt _moraviproxy._udp >/dev/null 2>&1", nullptr) == 0;
  });
  if (died || !up) {
    *why = "the mDNS daemon did not come up in a private network namespace: " + read_file(dir_ + "/avahi.log");
    // exited() has already reaped this pid and the system may reuse it, so stop_mdns() must not
    // signal it.
    if (died) mdns_pid_ = -1;
    stop_mdns();
    return false;
  }
  return true;
}

void mdns_daemons::stop_mdns() {
  stop_process(mdns_pid_);
  mdns_pid_ = -1;
}

void mdns_daemons::stop_bus() {
  stop_process(bus_pid_);
  bus_pid_ = -1;
}

void mdns_daemons::stop_all() {
  // The mDNS daemon is a client of the bus, so it stops while the bus still runs.
  stop_mdns();
  stop_bus();
}

pid_t mdns_daemons::publish(const std::string &name, const std::string &type, int port) {
  return spawn({"avahi-publish", "-s", name, type, std::to_string(port)}, dir_ + "/publish.log");
}

void mdns_daemons::stop_process(pid_t pid) {
  // kill() treats 0 and negative numbers as process groups or, for -1, nearly every process, so
  // the "not running" value must not get through.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!within_seconds(10, [&] { return exited(pid); })) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
}

std::vector<browsed_service> mdns_daemons::browse(const std::string &type) const {
  std::string out;
  run("avahi-browse -rpt " + quoted(type) + " 2>/dev/null", &out);
  std::vector<browsed_service> services;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // =;interface;protocol;name;type;domain;host;address;port;txt
    std::vector<std::string> fields;
    size_t start = 0;
    // Only the first nine semicolons split the line; the rest stays whole as the TXT field, which
    // may hold semicolons itself.
    for (int i = 0; i < 9; ++i) {
      size_t semi = line.find(';', start);
      if (semi == std::string::npos) break;
      fields.push_back(line.substr(start, semi - start));
      start = semi + 1;
    }
    // Only lines starting with "=" are resolved and carry a port and TXT; found or removed
    // services start with "+" or "-" and are passed over.
    if (fields.size() != 9 || fields[0] != "=") continue;
    browsed_service s{unescape(fields[3]), fields[4], std::atoi(fields[8].c_str()), txt_words(line.substr(start))};
    // A service seen over several interfaces or protocols has a line for each; the first one with
    // a given name is kept.
    if (std::none_of(services.begin(), services.end(), [&](const browsed_service &o) { return o.name == s.name; }))
      services.push_back(s);
  }
  return services;
}
