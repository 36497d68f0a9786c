// The file handler: the name a request asks for, the served directory and what it never
// serves, the default contacts document, and files of any bytes read in blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_documents.h"
#include "phone_handlers.h"
#include "phone_provisioning.h"
#include "provisioning_fixture.h"

namespace provisioning_test {
namespace {

const char *const PHONES =
    "[general]\n"
    "[alice]\ntype=phone\nline=6001\n"
    "[bob]\ntype=phone\nline=6002\nconfig_file=bob.xml\n";

// Bytes of every value, NULs included, in a repeating pattern.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // As 7 is odd, 256 consecutive bytes take every value once. The i / 256 term shifts each later
  // run by one, byte 0 being 0 and byte 256 being 1, so a block repeated or out of place shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

TEST(PhoneFileName, RequestNameAndParentSegments) {
  struct {
    const char *body;
    bool found;
    const char *name;
  } names[] = {
      {"file://a.txt", true, "a.txt"},
      {"GET file://a.txt\r\nmore", true, "a.txt"},
      {"file://a.txt\nmore\r\n", true, "a.txt"},
      {"file:// a.txt ", true, " a.txt "},  // no trimming
      {"file://", true, ""},
      {"a.txt", false, ""},
      {"", false, ""},
  };
  for (const auto &c : names) {
    std::string name;
    EXPECT_EQ(phone_file_request_name(c.body, &name), c.found) << c.body;
    if (c.found) {
      EXPECT_EQ(name, c.name) << c.body;
    }
  }
  // A segment counts only if it is exactly two dots between slashes or at an end of the name;
  // longer names that contain dots pass.
  struct {
    const char *name;
    bool parent;
  } segments[] = {
      {"..", true},   {"../a", true},    {"a/..", true}, {"a/../b", true}, {"/..", true},
      {"../", true},  {"a//../b", true}, {"..a", false}, {"a..", false},   {"a/..b/c", false},
      {"...", false}, {"a/./b", false},  {"", false},
  };
  for (const auto &c : segments) EXPECT_EQ(phone_file_name_has_parent_segment(c.name), c.parent) << c.name;
}

class FileRequests : public Provisioning {
 protected:
  void SetUp() override {
    // Goes first, since the phones, the data directory and the session rest on the base fixture.
    Provisioning::SetUp();
    load_phones(PHONES);
    files = host.data_dir() + "/served";
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((files + "/sub").c_str(), 0700), 0);
    set_setting(module_cfg.file_directory, files);
    session = make_session();
  }
  void write_file(const std::string &name, const std::string &bytes) const {
    // Truncates an existing file, and the temporary stream closes at the end of the statement, so
    // the bytes are there before the next request.
    std::ofstream(files + "/" + name, std::ios::binary) << bytes;
  }
  reply ask(const std::string &body) {
    request req;
    req.session(session).body(body).to("10.1.1.1", "5070");
    return run(handle_request_file, req);
  }
  // Wants exactly one such warning, so a test asking repeatedly must clear the log in between. The
  // path is the one asked for, not a normalized form.
  bool logged_open_failure(const std::string &name) const {
    return cvtest::log_count(CVN_LOG_WARNING, "Failed to open file " + files + "/" + name + "\n") == 1;
  }
  std::string files;
  std::string session;
};

TEST_F(FileRequests, FilesOfAnySizeAndAnyBytesArriveWhole) {
  // The sizes lie at and around 2047 and 2048, and 4094 is twice 2047, so a file may end just at,
  // before or after such a block edge.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2046}, size_t{2047}, size_t{2048}, size_t{4094}, size_t{5000}}) {
    const std::string bytes = pattern(size);
    write_file("f.bin", bytes);
    reply r = ask("file://f.bin");
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(r.body.size(), size);
    // Compared as a bool so that a mismatch does not print thousands of binary bytes.
    EXPECT_TRUE(r.body == bytes) << size;
  }
  write_file("sub/nested.txt", "nested");
  EXPECT_EQ(ask("file://sub/nested.txt\r\nHost: x").body, "nested");
  EXPECT_EQ(ask("file://sub/nested.txt\nHost: x").body, "nested");
  EXPECT_TRUE(cvtest::log_find_containing(CVN_LOG_WARNING, "Failed to open").empty());
}

TEST_F(FileRequests, DefaultInAnyCaseIsTheContactsDocument) {
  cvn_str *s = cvn_str_create(1024);
  // Uses the address and port that ask() sends from, so that both documents can be equal.
  phone_user_get_default_contacts_xml(&s, "10.1.1.1", "5070");
  const std::string contacts(cvn_str_buffer(s), cvn_str_strlen(s));
  cvn_str_free(s);
  ASSERT_FALSE(contacts.empty());
  // A real file of that name shows that the contacts document takes precedence.
  write_file("default", "a file named default");
  for (const char *body : {"file://default", "file://DEFAULT", "file://Default\r\nmore"}) {
    reply r = ask(body);
    EXPECT_EQ(r.status, 0) << body;
    EXPECT_EQ(r.body, contacts) << body;
  }
}

TEST_F(FileRequests, WhatIsNeverServed) {
  write_file("a.txt", "served");
  ASSERT_EQ(mkfifo((files + "/fifo").c_str(), 0600), 0);
  // The target is relative to the link's own directory, so it leads to the FIFO made above.
  ASSERT_EQ(symlink("fifo", (files + "/fifo-link").c_str()), 0);
  write_file("bob.xml", "<secret>line password</secret>");
  write_file("..a.txt", "dots in a name are fine");
  // Shows that a refusal below is not caused by leading dots as such.
  EXPECT_EQ(ask("file://..a.txt").body, "dots in a name are fine");
  // sub/../a.txt leads to a file that exists, so its refusal comes from the parent segment.
  // ./bob.xml shows that comparing the requested text with config_file would not be enough.
  struct {
    const char *name;
    const char *why;
  } refused[] = {
      {"../a.txt", "leaves the directory"},
      {"sub/../a.txt", "a parent segment inside"},
      {"sub/..", "a parent segment at the end"},
      {"..", "the parent itself"},
      {"missing.txt", "does not exist"},
      {"sub", "a directory"},
      {"fifo", "a FIFO, which would block the read"},
      {"fifo-link", "a link to a FIFO"},
      {"bob.xml", "a phone's own configuration file"},
      {"./bob.xml", "the same file spelled otherwise"},
      {"sub//../bob.xml", "both"},
  };
  for (const auto &c : refused) {
    // logged_open_failure() needs a single match, so warnings from earlier rows must not remain.
    cvtest::log_clear();
    reply r = ask(std::string("file://") + c.name);
    EXPECT_EQ(r.status, 0) << c.why;  // a phone learns of it only from the empty body
    EXPECT_EQ(r.body, "") << c.why;
    EXPECT_TRUE(logged_open_failure(c.name)) << c.why;
  }

  set_setting(module_cfg.file_directory, "");
  cvtest::log_clear();
  reply r = ask("file://a.txt");
  EXPECT_EQ(r.body, "");
  // With no directory set, the path is just a slash and the name.
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Failed to open file /a.txt\n"), 1u);
}

// The files kept from phones follow every configuration pass: a file a phone stops naming is
// served again, and one it starts naming is refused at once.
TEST_F(FileRequests, PhonesConfigurationFilesFollowTheReload) {
  write_file("bob.xml", "bob's secrets");
  write_file("carol.xml", "carol's secrets");
  EXPECT_EQ(ask("file://bob.xml").body, "");
  EXPECT_EQ(ask("file://carol.xml").body, "carol's secrets");

  // Bob stays a phone but no longer names a file, while carol now names one, so both answers must
  // swap.
  load_phones("[general]\n[bob]\ntype=phone\nline=6002\n[carol]\ntype=phone\nconfig_file=carol.xml\n");
  EXPECT_EQ(ask("file://bob.xml").body, "bob's secrets");
  EXPECT_EQ(ask("file://carol.xml").body, "");
}

TEST_F(FileRequests, ABodyWithoutAFileUrlIsLoggedWhole) {
  // The percent sequences must reach the log as plain text and not be taken as a format.
  reply r = ask("GET a.txt %s%n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "invalid file request. GET a.txt %s%n\n"), 1u);
}

}  // namespace
}  // namespace provisioning_test
