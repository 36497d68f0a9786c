// The token, configuration, user-list and verify handlers: every status they set, the order of
// the token request's credential faults, and the documents they answer with.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "doc_parsers.h"
#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_auth_guard.h"
#include "phone_documents.h"
#include "phone_handlers.h"
#include "phone_message.h"
#include "phone_protocol.h"
#include "phone_settings.h"
#include "phone_tokens.h"
#include "provisioning_fixture.h"

namespace provisioning_test {
namespace {

const char *const PHONES =
    "[general]\n"
    "[alice]\ntype=phone\nline=6001\npin=1234\nmac=02:aa:bb:cc:dd:ee\n"
    "[bob]\ntype=phone\nline=6002\nconfig_file=bob.xml\n"
    "[carol]\ntype=phone\nline=6003\nconfig_file=missing.xml\n";

constexpr const char *kMac = "02AABBCCDDEE";
constexpr const char *kUri = "sip:02AABBCCDDEE@127.0.0.1:5062";

struct str_free {
  void operator()(cvn_str *s) const { cvn_str_free(s); }
};

// Runs a document writer on a fresh dynamic string and returns what it wrote.
template <typename Writer>
std::string document(Writer write) {
  cvn_str *s = cvn_str_create(1024);
  write(&s);
  std::unique_ptr<cvn_str, str_free> held(s);
  return std::string(cvn_str_buffer(s), cvn_str_strlen(s));
}

class Handlers : public Provisioning {
 protected:
  void SetUp() override {
    Provisioning::SetUp();
    load_phones(PHONES);
    files = host.data_dir() + "/served";
    ASSERT_EQ(system(("mkdir -p '" + files + "'").c_str()), 0);
    set_setting(module_cfg.file_directory, files);
  }
  void write_file(const std::string &name, const std::string &bytes) const {
    std::ofstream(files + "/" + name, std::ios::binary) << bytes;
  }
  // A token for the phone, taken by device kMac at kUri in `session`.
  std::string token_for(const char *name, const std::string &session) {
    auto u = user(name);
    char out[PHONE_TOKEN_SIZE] = {};
    phone_user_config_token_build(u.get(), kMac, session.c_str(), kUri, module_cfg.globalpin, out, sizeof out);
    return out;
  }
  std::string files;
};

TEST_F(Handlers, TokenRequestStatusTable) {
  struct {
    const char *what;
    unsigned flags;
    const char *globalpin;
    const char *username;
    const char *mac;
    const char *pin;
    const char *config_password;
    int status;
  } cases[] = {
      {"unknown user", 0x01, "", "nobody", "", "", "", -195},
      {"all three wrong", 0x0f, "4321", "6001", "02FFFFFFFFFF", "0", "x", -198},
      {"MAC and PIN wrong", 0x0f, "4321", "6001", "02FFFFFFFFFF", "0", "4321", -200},
      {"PIN wrong", 0x0f, "4321", "6001", kMac, "0", "4321", -199},
      {"all right", 0x0f, "4321", "6001", kMac, "1234", "4321", 0},
      {"MAC asked, none sent", 0x09, "", "6001", "", "", "", -200},
      {"empty global PIN, none sent", 0x05, "", "6001", "", "1234", "", 0},
      {"global PIN is case-sensitive", 0x05, "abc", "6001", "", "1234", "ABC", -198},
      {"MAC address alone", 0x01, "", "", "02aabbccddee", "", "", 0},
      {"user name alone", 0x01, "", "alice", "", "", "", 0},
  };
  for (const auto &c : cases) {
    set_setting(module_cfg.globalpin, c.globalpin);
    const std::string session = make_session(c.flags);
    request req;
    req.session(session).username(c.username).mac(c.mac).password(c.pin).config_password(c.config_password);
    req.response_uri(kUri);
    reply r = run(handle_request_token, req);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, "") << c.what;
    if (c.status == 0) {
      EXPECT_EQ(r.config_token,
                std::string("alice-") + c.mac + "-2085881665-" + std::to_string(phone_token_pin_field(c.globalpin)))
          << c.what;
      EXPECT_TRUE(session_flags(session) & SESSION_FLAG_AUTHENTICATED) << c.what;
    } else {
      EXPECT_EQ(r.config_token, "") << c.what;
    }
  }
}

// One phone guesses every four-digit PIN through token requests in its own session: after the
// free failures its checks are refused for a growing back-off, so the right PIN is refused as
// wrong; each refusal is logged with the name and the source, never a PIN. New sessions from the
// guesser's address are held back too, while the phone at its own address is never refused. The
// back-off runs out with time, and an honest phone that mistypes once is not slowed.
TEST_F(Handlers, PinGuessingIsRefusedForAGrowingBackOff) {
  cvtest::clock_set(100000);
  set_setting(module_cfg.globalpin, "");
  const std::string guesser = make_session(0x03);
  auto guess = [&](const std::string &session, const std::string &pin, const std::string &from = "") {
    request req;
    req.session(session).username("6001").password(pin).response_uri(kUri);
    if (!from.empty()) req.recvaddr(from);
    return run(handle_request_token, req);
  };
  int found = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 10000; ++n) {
    char pin[8];
    snprintf(pin, sizeof pin, "%04d", n);
    reply r = guess(guesser, pin);
    if (r.status == 0) ++found;
    EXPECT_TRUE(r.status == 0 || r.status == -199) << pin;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  refused = static_cast<int>(cvtest::log_find_containing(CVN_LOG_NOTICE, "Refused a credential check").size());
  printf("10000 guesses in %.2f s: %d found the PIN, %d refused unchecked\n", secs, found, refused);
  EXPECT_EQ(0, found);
  EXPECT_EQ(10000 - PHONE_AUTH_FAILURES_FREE - 1, refused);
  EXPECT_EQ(static_cast<size_t>(refused),
            cvtest::log_count(CVN_LOG_NOTICE, "Refused a credential check for phone 'alice' from " + std::string(kUri) +
                                                  ": too many failed attempts, checks resume in 2 s\n"));
  for (const auto &e : cvtest::log_entries()) EXPECT_EQ(std::string::npos, e.text.find("1234")) << e.text;

  // The phone itself, at another address, gets in while the guesser's back-off runs.
  const std::string phone = make_session(0x03);
  EXPECT_EQ(0, guess(phone, "1234", "192.0.2.44:5062").status);
  EXPECT_EQ(0, guess(make_session(0x03), "1234", "192.0.2.44:5062").status);

  // A new session from the guesser's address (which the response URI names when the SIP layer
  // gives none) is refused while the back-off runs; then one more failure doubles it.
  const std::string honest = make_session(0x03);
  EXPECT_EQ(-199, guess(honest, "1234").status);
  EXPECT_EQ(-199, guess(make_session(0x03), "1234", "127.0.0.1:5999").status);
  cvtest::clock_advance(2);
  EXPECT_EQ(-199, guess(guesser, "0000").status);
  cvtest::clock_advance(3);
  EXPECT_EQ(-199, guess(honest, "1234").status);  // 4 s back-off now
  cvtest::clock_advance(1);
  EXPECT_EQ(0, guess(honest, "1234").status);

  // Long after, an honest phone that mistypes once gets straight in.
  cvtest::clock_advance(PHONE_AUTH_WINDOW_S + PHONE_AUTH_BACKOFF_MAX_S);
  cvtest::log_clear();
  EXPECT_EQ(-199, guess(honest, "1243").status);
  EXPECT_EQ(0, guess(honest, "1234").status);
  EXPECT_TRUE(cvtest::log_find_containing(CVN_LOG_NOTICE, "Refused a credential check").empty());
  cvtest::clock_restore_real();
}

TEST_F(Handlers, TokenRequestWithoutSessionOrCredentials) {
  request no_session;
  no_session.session("nope").username("6001");
  EXPECT_EQ(run(handle_request_token, no_session).status, -200);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Token request with invalid session id \n"), 1u);

  request no_credentials;
  no_credentials.session(make_session());
  EXPECT_EQ(run(handle_request_token, no_credentials).status, -200);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "The MAC and USERNAME headers are required in a token request. \n"), 1u);
}

TEST_F(Handlers, ConfigRequestAnswersWithTheDocumentForWhereThePhoneReachesUs) {
  const std::string session = make_session();
  const std::string token = token_for("alice", session);
  struct {
    const char *address;
    const char *port;
    const char *host;  // expected
    const char *expected_port;
  } cases[] = {
      {"", "", "10.1.1.1", "5070"},
      {"", "5999", "10.1.1.1", "5999"},  // the two choices are independent
      {"192.0.2.7", "", "192.0.2.7", "5070"},
      {"192.0.2.7", "5999", "192.0.2.7", "5999"},
  };
  auto alice = user("alice");
  for (const auto &c : cases) {
    set_setting(module_cfg.registration_address, c.address);
    set_setting(module_cfg.registration_port, c.port);
    request req;
    req.session(session).mac(kMac).response_uri(kUri).config_token(token).to("10.1.1.1", "5070").model("M500");
    reply r = run(handle_request_config, req);
    EXPECT_EQ(r.status, 0);
    const std::string expected =
        document([&](cvn_str **s) { phone_user_build_config(alice.get(), s, c.host, c.expected_port, "M500"); });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(r.body, expected) << c.address << " / " << c.port;
  }

  request forged;
  forged.session(session).mac(kMac).response_uri(kUri).config_token(token + "0");
  reply r = run(handle_request_config, forged);
  EXPECT_EQ(r.status, -192);
  EXPECT_EQ(r.body, "");
}

TEST_F(Handlers, ConfigRequestSendsThePhonesOwnFileOrSaysItIsMissing) {
  write_file("bob.xml", "<own>bob</own>\n");
  const std::string session = make_session();
  struct {
    const char *phone;
    const char *dir;  // nullptr: the served directory
    int status;
    const char *body;
  } cases[] = {
      {"bob", nullptr, 0, "<own>bob</own>\n"},
      {"carol", nullptr, -99, ""},  // its file cannot be read: not an empty document
      {"bob", "", -99, ""},         // no served directory: no file is read
  };
  for (const auto &c : cases) {
    set_setting(module_cfg.file_directory, c.dir ? c.dir : files);
    const std::string token = token_for(c.phone, session);
    request req;
    req.session(session).mac(kMac).response_uri(kUri).config_token(token);
    reply r = run(handle_request_config, req);
    EXPECT_EQ(r.status, c.status) << c.phone;
    EXPECT_EQ(r.body, c.body) << c.phone;
  }
}

TEST_F(Handlers, UserlistRequestTable) {
  const std::string list = document([](cvn_str **s) { phone_user_list_build_json(s); });
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(doc_parsers::parse_json(list)) << list;
  struct {
    unsigned flags;
    const char *globalpin;
    const char *config_password;
    int status;
  } cases[] = {
      {0x11, "4321", "x", -198},
      {0x11, "4321", "4321", 0},
      {0x11, "", "", 0},  // an empty global PIN and no ConfigPassword header pass
      {0x01, "4321", "x", 0},
  };
  for (const auto &c : cases) {
    set_setting(module_cfg.globalpin, c.globalpin);
    request req;
    req.session(make_session(c.flags)).config_password(c.config_password);
    reply r = run(handle_request_userlist, req);
    EXPECT_EQ(r.status, c.status) << c.flags << " " << c.config_password;
    EXPECT_EQ(r.body, c.status ? "" : list);
  }
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Userlist request with invalid config password. \n"), 1u);

  // A session keeps the flag word it was created with.
  set_setting(module_cfg.globalpin, "4321");
  const std::string strict = make_session(0x11);
  phone_msg_set_global_auth_flags(0x01);
  request req;
  req.session(strict);
  EXPECT_EQ(run(handle_request_userlist, req).status, -198);

  request none;
  none.session("nope");
  EXPECT_EQ(run(handle_request_userlist, none).status, -200);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Userlist request with invalid session id \n"), 1u);
}

// A reply body that cannot take the document is not sent in part under status 0: the
// configuration and user-list handlers answer with a failure status and no body, the file
// handler with the empty body of a file it cannot serve.
TEST_F(Handlers, DocumentsThatCannotBeAppendedWholeAreNotSent) {
  write_file("bob.xml", "<own>bob</own>\n");
  write_file("f.txt", "a served file");
  const std::string session = make_session();
  request config_alice;
  config_alice.session(session).mac(kMac).response_uri(kUri).config_token(token_for("alice", session));
  request config_bob;
  config_bob.session(session).mac(kMac).response_uri(kUri).config_token(token_for("bob", session));
  request userlist;
  userlist.session(session);
  request file;
  file.session(session).body("file://f.txt");
  request contacts;
  contacts.session(session).body("file://default").to("10.1.1.1", "5070");
  struct {
    const char *name;
    handler_fn handler;
    request *req;
    int status;
  } cases[] = {
      {"built configuration", handle_request_config, &config_alice, PHONE_STATUS_UNKNOWN_ERROR},
      {"own configuration file", handle_request_config, &config_bob, PHONE_STATUS_UNKNOWN_ERROR},
      {"user list", handle_request_userlist, &userlist, PHONE_STATUS_UNKNOWN_ERROR},
      {"served file", handle_request_file, &file, 0},
      {"contacts document", handle_request_file, &contacts, 0},
  };
  for (const auto &c : cases) {
    reply r = run_with_full_body(c.handler, *c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
}

// A FIFO (or a link to one) as a phone's own configuration file never blocks the request: the
// phone is told its file was not found.
TEST_F(Handlers, ConfigRequestDoesNotWaitOnAFifo) {
  ASSERT_EQ(mkfifo((files + "/fifo.xml").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo.xml", (files + "/link.xml").c_str()), 0);
  for (const char *file : {"fifo.xml", "link.xml"}) {
    load_phones(std::string("[general]\n[dora]\ntype=phone\nline=6004\nconfig_file=") + file + "\n");
    const std::string session = make_session();
    request req;
    req.session(session).mac(kMac).response_uri(kUri).config_token(token_for("dora", session));
    reply r = run(handle_request_config, req);
    EXPECT_EQ(r.status, PHONE_STATUS_FILE_NOT_FOUND) << file;
    EXPECT_EQ(r.body, "") << file;
  }
}

TEST_F(Handlers, VerifyRequestChecksAToken) {
  const std::string first = make_session();
  const std::string token = token_for("alice", first);
  const std::string second = make_session();
  struct {
    std::string token;
    int status;
  } cases[] = {{"", 0}, {token + "0", -192}, {"alice", -192}, {token, 0}};
  for (const auto &c : cases) {
    request req;
    req.session(second).mac(kMac).response_uri(kUri).config_token(c.token);
    EXPECT_EQ(run(handle_request_verify, req).status, c.status) << c.token;
  }
  EXPECT_TRUE(session_flags(second) & SESSION_FLAG_AUTHENTICATED);
  EXPECT_TRUE(session_flags(first) & SESSION_FLAG_INACTIVE);
}

}  // namespace
}  // namespace provisioning_test
