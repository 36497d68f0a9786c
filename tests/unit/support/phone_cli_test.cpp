// phone-cli keeps its session between invocations without keeping the common password in clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <set>
#include <thread>
#include <sstream>

#include "cert_factory.h"
#include "fake_server.h"
#include "phone_cipher.h"
#include "phone_parts.h"

// Runs the built phone-cli program as a child process against a server held by the fixture, and
// judges it by exit status, captured standard output, the state file and the requests that
// arrived. The fixture writes a fresh certificate and key into a temporary directory and installs
// answer() as the server's handler; run() then spawns one command at a time. Each command is a new
// process, so the session and token reach the next one through phone.state, and the tests must run
// handshake before token and token before config.
extern char **environ;

namespace {

using namespace phone_support;
namespace fs = std::filesystem;

const std::string kPassword(40, '\x5a');
const std::string kToken = "cfg-token-7f3a";
// API answers as the module sends them: an HTTP head, then the document.
const std::string kAnswerDocument =
    "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n{\"response\" : {\"method\" : \"m\",\"result\" : {}}}\r\n";
const std::string kErrorDocument =
    "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n{\"response\" : {\"method\" : \"m\",\"errors\" : "
    "{\"error\" : {\"code\" : \"10002\",\"message\" : "
    "\"x\"}}}}\r\n";

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string target_of(const sip_message &m) {
  auto hp = sip_uri_host_port(m.header_or_empty("Contact"));
  return hp->first + ":" + std::to_string(hp->second);
}

// The stand-in answers a handshake with session S-CLI; a request naming that session with an
// encrypted reply (a token request gets kToken, a config request checks it); anything else with
// the session timeout.
std::vector<std::string> answer(const std::string &cert, const sip_message &req) {
  if (req.method != "MESSAGE") return {};  // a key press: its 202 is all it gets
  fake_server_test::server::part_out p;
  std::string type = req.header_or_empty(hdr::request_type);
  p.headers = {{std::string(hdr::id), req.header_or_empty(hdr::id)}};
  if (type == "Handshake") {
    p.headers.insert(p.headers.end(), {{std::string(hdr::response_type), "HandshakeResponse"},
                                       {std::string(hdr::session), "S-CLI"},
                                       {std::string(hdr::password), *rsa_wrap_b64(cert, kPassword)}});
    p.body = "SERVER CERT";
  } else if (req.header_or_empty(hdr::session) == "S-CLI" && type != "Handshake") {
    auto key_of = [](const msg_salt &salt) { return fake_server_test::server_key(kPassword, salt); };
    msg_salt salt = random_salt();
    std::string body = "empty body";
    if (type == "CorvaneRequest") {
      // An API request: its answer is an error document when the request asks for "refused".
      auto in_salt = parse_salt(req.header_or_empty(hdr::salt));
      auto cipher = base64_decode(req.body);
      auto plain = in_salt && cipher ? aes_decrypt(key_of(*in_salt), *cipher) : std::nullopt;
      body = plain && plain->find("refused") != std::string::npos ? kErrorDocument : kAnswerDocument;
    } else if (type == "TokenRequest") {
      p.headers.emplace_back(std::string(hdr::config_token), base64_encode(aes_encrypt(key_of(salt), kToken)));
    } else if (type == "ConfigRequest") {
      auto in_salt = parse_salt(req.header_or_empty(hdr::salt));
      auto token = base64_decode(req.header_or_empty(hdr::config_token));
      bool ok = in_salt && token && aes_decrypt(key_of(*in_salt), *token) == kToken;
      body = ok ? "<config>ok</config>" : "<config>bad token</config>";
    }
    std::string rtype = type;
    rtype.replace(rtype.find("Request"), 7, "Response");
    p.headers.insert(p.headers.end(), {{std::string(hdr::response_type), rtype},
                                       {std::string(hdr::session), "S-CLI"},
                                       {std::string(hdr::salt), salt_text(salt)}});
    p.body = fake_server_test::stream_encrypt(key_of(salt), {body})[0];
  } else {
    p.headers.insert(p.headers.end(), {{std::string(hdr::error_id), "-398"}});
    p.body = "Session Timeout";
  }
  return {fake_server_test::server::message_to(target_of(req), 1, p)};
}

// A UDP port of loopback that was free a moment ago.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

class PhoneCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/phone-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cert_factory certs("CLI Test CA", 1024);
    key_and_cert me = certs.issue_rsa("phone-cli", 1024);
    write_private_file(dir_ / "phone.pem", me.cert_pem);
    write_private_file(dir_ / "phone.key", me.key_pem);
    std::string cert = me.cert_pem;
    // The certificate is captured by value because the handler is still called after SetUp has
    // returned.
    server_.set_handler([cert](const sip_message &req) { return answer(cert, req); });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs phone-cli with the common options and `command`; returns its exit status, output in out_.
  int run(std::vector<std::string> command) {
    std::vector<std::string> args = {std::string(MORAVI_BIN_DIR) + "/phone-cli",
                                     "--server",
                                     "127.0.0.1:" + std::to_string(server_.port()),
                                     "--cert",
                                     (dir_ / "phone.pem").string(),
                                     "--key",
                                     (dir_ / "phone.key").string(),
                                     "--state",
                                     (dir_ / "phone.state").string()};
    // The argument list must be complete before argv is built: argv holds pointers into these
    // strings, and a later insertion could move them.
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir_ / "out.txt").string();
    // Only descriptor 1 is redirected, so error output never reaches out_. O_TRUNC keeps one run's
    // text from leaking into the next.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // Waiting first ensures the child has finished writing before its output is read. A child
    // ended by a signal yields -1, the same as a failed spawn.
    waitpid(pid, &status, 0);
    out_ = slurp(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string out_;
  fake_server_test::server server_;
};

TEST_F(PhoneCli, HandshakeThenPingReusesTheStoredSession) {
  ASSERT_EQ(run({"ping"}), 2);  // no session yet
  ASSERT_EQ(run({"handshake"}), 0) << out_;
  EXPECT_NE(out_.find("session: S-CLI"), std::string::npos) << out_;
  std::string state = slurp(dir_ / "phone.state");
  // The password is searched for as raw bytes, hex and base64, since a mere re-encoding would
  // still expose it.
  EXPECT_EQ(state.find(kPassword), std::string::npos);
  EXPECT_EQ(state.find(hex_encode(kPassword)), std::string::npos);
  EXPECT_EQ(state.find(base64_encode(kPassword)), std::string::npos);

  ASSERT_EQ(run({"ping"}), 0) << out_;
  EXPECT_NE(out_.find("PingResponse"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\nempty body\n"), std::string::npos) << out_;
  auto reqs = server_.requests();
  // Two requests for three runs: the first ping failed without sending any, so index 0 is the
  // handshake and index 1 the second ping.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header(hdr::session), "S-CLI");
  EXPECT_FALSE(reqs[1].header_or_empty(hdr::salt).empty());
}

TEST_F(PhoneCli, KeepsTheTokenForConfigWithoutPrintingIt) {
  ASSERT_EQ(run({"handshake"}), 0) << out_;
  ASSERT_EQ(run({"token", "--user", "alice"}), 0) << out_;
  EXPECT_EQ(out_.find(kToken), std::string::npos) << out_;
  EXPECT_EQ(slurp(dir_ / "phone.state").find(kToken), std::string::npos);
  ASSERT_EQ(run({"config"}), 0) << out_;
  // The server gives this body only if the token decrypts to kToken, which proves it survived from
  // the previous process.
  EXPECT_NE(out_.find("<config>ok</config>"), std::string::npos) << out_;
  EXPECT_EQ(server_.requests()[1].header(hdr::username), "alice");
}

}  // namespace

namespace {

// An API answer that is an error document fails the command, a refused play presses no key, and
// every key press is a request of its own (no two runs share a Call-ID or branch).
TEST_F(PhoneCli, ErrorDocumentsFailAndKeyPressesAreFreshRequests) {
  ASSERT_EQ(run({"handshake"}), 0) << out_;
  EXPECT_EQ(run({"api", "{\"request\":{\"method\":\"ok\"}}"}), 0) << out_;
  EXPECT_EQ(run({"api", "{\"request\":{\"method\":\"refused\"}}"}), 1) << out_;
  EXPECT_EQ(run({"play", "--user", "u", "--account", "6001", "--message", "refused", "--keys", "1"}), 1) << out_;
  EXPECT_EQ(out_.find("pressed"), std::string::npos) << out_;
  // Both runs from one port, as a phone that keeps its address.
  const std::string port = std::to_string(free_udp_port());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run({"--bind-port", port, "play", "--user", "u", "--account", "6001", "--message", "INBOX-0", "--keys",
                   "1", "--seconds", "0"}),
              0)
        << out_;
    EXPECT_NE(out_.find("pressed 1"), std::string::npos) << out_;
  }
  // The server reads the last press on its own thread, perhaps after phone-cli has ended.
  std::vector<sip_message> infos;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       infos.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    infos.clear();
    for (const sip_message &m : server_.requests())
      if (m.method == "INFO") infos.push_back(m);
    if (infos.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::set<std::string> call_ids, branches;
  for (const sip_message &m : infos) {
    call_ids.insert(m.header_or_empty("Call-ID"));
    branches.insert(m.header_or_empty("Via"));
  }
  EXPECT_EQ(infos.size(), 2u);
  EXPECT_EQ(call_ids.size(), 2u);
  EXPECT_EQ(branches.size(), 2u);
}

TEST_F(PhoneCli, HelpIsPrintedAndSucceeds) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(out_.rfind("usage: phone-cli", 0), 0u) << out_;
  EXPECT_NE(out_.find("exit status:"), std::string::npos) << out_;
}

}  // namespace
