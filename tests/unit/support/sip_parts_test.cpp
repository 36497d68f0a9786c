// The phone's SIP text layer and its part splitting and gathering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_server.h"
#include "phone_cipher.h"
#include "phone_parts.h"
#include "sip_text.h"

namespace {

using namespace phone_support;

// Checks the text and message layers beneath the phone client without any network traffic. The SIP
// tests feed literal datagrams to the parser and compare written messages byte for byte. The part
// tests pass hand-built messages to a message_assembler, which returns nothing until a group is
// complete and then yields one joined phone_message. For encrypted groups decrypt_message runs
// afterwards on that result, so gathering and decryption can fail separately.
TEST(PhoneSip, ParsesWhatItWritesWithBinaryBody) {
  sip_message m;
  m.method = "MESSAGE";
  m.request_uri = "sip:proxy@127.0.0.1:5060";
  // The stated length of 999 is wrong on purpose: the writer has to replace it with the real body
  // size, 7.
  m.headers = {{"Call-ID", "abc"}, {"X-Moravi-AppServer-ID", "7"}, {"Content-Length", "999"}};
  // The explicit count of 7 is needed because the literal contains a NUL, at which the string
  // would otherwise end. The blank line inside the body checks that the parser splits at the first
  // one only.
  m.body = std::string("a\0\r\n\r\nb", 7);
  std::string text = sip_write(m);
  EXPECT_EQ(text,
            "MESSAGE sip:proxy@127.0.0.1:5060 SIP/2.0\r\nCall-ID: abc\r\nX-Moravi-AppServer-ID: 7\r\n"
            "Content-Length: 7\r\n\r\n" +
                m.body);
  auto p = sip_parse(text);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_request);
  EXPECT_EQ(p->request_uri, m.request_uri);
  EXPECT_EQ(p->body, m.body);
  EXPECT_EQ(p->header("x-moravi-appserver-id"), "7");
}

// The short names i and l must be found as Call-ID and Content-Length, and a folded line joins the
// previous one with a single space. The length of 3 cuts "xyzEXTRA" to "xyz".
TEST(PhoneSip, ReadsCompactFormsFoldingAndResponses) {
  auto p = sip_parse(
      "SIP/2.0 202 Accepted\r\ni: c1\r\nv: SIP/2.0/UDP a;branch=z9hG4bK1\r\n"
      "X-Long: one\r\n  two\r\nl: 3\r\n\r\nxyzEXTRA");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->is_request);
  EXPECT_EQ(p->status_code, 202);
  EXPECT_EQ(p->reason, "Accepted");
  EXPECT_EQ(p->header("Call-ID"), "c1");
  EXPECT_EQ(p->header("X-Long"), "one two");
  EXPECT_EQ(p->body, "xyz");
}

TEST(PhoneSip, RejectsMalformedDatagrams) {
  // In order: no text, no start line, a wrong version, a four-digit status, a header without a
  // colon, a length of 5 with only 3 bytes present, and a negative length.
  for (const char *bad : {"", "garbage", "MESSAGE sip:x SIP/3.0\r\n\r\n", "SIP/2.0 2000 OK\r\n\r\n",
                          "MESSAGE sip:x SIP/2.0\r\nNoColon\r\n\r\n", "MESSAGE sip:x SIP/2.0\r\nl: 5\r\n\r\nabc",
                          "MESSAGE sip:x SIP/2.0\r\nContent-Length: -1\r\n\r\n"}) {
    EXPECT_FALSE(sip_parse(bad)) << bad;
  }
}

// Via, From, To, Call-ID and CSeq are copied under their full names even when the request used
// short ones, while X-Other is left out. The tag is added to To, which had none.
TEST(PhoneSip, ResponseCopiesTransactionHeadersAndTagsTo) {
  auto req = sip_parse(
      "MESSAGE sip:p@h SIP/2.0\r\nv: SIP/2.0/UDP h;branch=b\r\nf: <sip:a@h>;tag=1\r\n"
      "t: <sip:p@h>\r\ni: id1\r\nCSeq: 4 MESSAGE\r\nX-Other: x\r\n\r\n");
  ASSERT_TRUE(req);
  sip_message r = sip_make_response(*req, 200, "OK", "t9");
  EXPECT_EQ(sip_write(r),
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=b\r\nFrom: <sip:a@h>;tag=1\r\n"
            "To: <sip:p@h>;tag=t9\r\nCall-ID: id1\r\nCSeq: 4 MESSAGE\r\nContent-Length: 0\r\n\r\n");
}

TEST(PhoneSip, UriHostPort) {
  EXPECT_EQ(sip_uri_host_port("<sip:00AA@127.0.0.1:5062;transport=udp>"),
            std::make_pair(std::string("127.0.0.1"), 5062));
  // Port 0 reports that the URI named no port; 99999 below is refused because it exceeds 65535.
  EXPECT_EQ(sip_uri_host_port("sips:h.example"), std::make_pair(std::string("h.example"), 0));
  EXPECT_FALSE(sip_uri_host_port("tel:123"));
  EXPECT_FALSE(sip_uri_host_port("sip:h:99999"));
}

TEST(PhoneParts, SplitsIntoNearEqualNumberedPieces) {
  // Seven characters over three parts give 2 each with 1 left over, and the remainder goes to the
  // front: 3, 2, 2.
  auto p = split_into_parts("abcdefg", 3);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].body, "abc");
  EXPECT_EQ(p[1].body, "de");
  EXPECT_EQ(p[2].body, "fg");
  EXPECT_TRUE(p[2].final);
  EXPECT_FALSE(p[1].final);
  // Empty text and a count of 0 still produce one part, so there is something to send.
  EXPECT_EQ(split_into_parts("", 0).size(), 1u);
  // Parsing skips leading spaces, accepts a sign and stops at the first non-digit. Text without
  // digits gives 0, and a value too large for an int is held at its maximum.
  EXPECT_EQ(parse_sequence("  +12x"), 12);
  EXPECT_EQ(parse_sequence("-3"), -3);
  EXPECT_EQ(parse_sequence("abc"), 0);
  EXPECT_EQ(parse_sequence("99999999999"), 2147483647);
}

// Builds one incoming part. An empty id, an absent seq or a false fin leaves its header out
// altogether, which lets tests tell a missing header from one with a zero or empty value.
sip_message part(std::string id, std::optional<int> seq, bool fin, std::string body,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  sip_message m;
  m.method = "MESSAGE";
  if (!id.empty()) m.headers.emplace_back(std::string(hdr::id), id);
  if (seq) m.headers.emplace_back(std::string(hdr::sequence), std::to_string(*seq));
  if (fin) m.headers.emplace_back(std::string(hdr::finished), "1");
  m.headers.insert(m.headers.end(), extra.begin(), extra.end());
  m.body = std::move(body);
  return m;
}

TEST(PhoneParts, GathersPartsInAnyOrder) {
  // next_permutation visits all six orders only when it starts from the sorted one.
  std::vector<int> order = {0, 1, 2};
  do {
    message_assembler a;
    std::optional<phone_message> done;
    for (size_t i = 0; i < order.size(); ++i) {
      int n = order[i];
      done = a.add(part("M1", n, n == 2, std::string(1, static_cast<char>('a' + n)),
                        {{std::string(hdr::response_type), "R" + std::to_string(n)}}));
      // Completion must come with the third part, whichever it is; having seen the final part is
      // not enough.
      EXPECT_EQ(done.has_value(), i == 2);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "abc");
    EXPECT_EQ(done->response_type(), "R0");  // headers of the lowest part
    EXPECT_EQ(a.pending(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The suffixes begin after character 127 and the letters differ only in case, so both parts fall
// into one group.
TEST(PhoneParts, IdsMatchOnFirst127CharactersWithoutCase) {
  std::string id(127, 'x');
  message_assembler a;
  EXPECT_FALSE(a.add(part(id + "-first", 0, false, "a")));
  auto done = a.add(part(std::string(127, 'X') + "-second", 1, true, "b"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "ab");
}

TEST(PhoneParts, IncompleteAndSinglePartMessages) {
  message_assembler a;
  EXPECT_FALSE(a.add(part("gap", 0, false, "a")));
  EXPECT_FALSE(a.add(part("gap", 2, true, "c")));
  // Three parts have now been added but only numbers 0 and 2 are present, so completeness cannot
  // rest on a plain count. The "abc" at the end shows that the first copy of part 0 was kept.
  EXPECT_FALSE(a.add(part("gap", 0, false, "again")));  // a repeat of 0 does not fill the gap
  // Without a sequence number a message is complete at once, even with no finished mark, and
  // without a salt it counts as clear.
  auto single = a.add(part("one", std::nullopt, false, "Session Timeout", {{std::string(hdr::error_id), "-398"}}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->error_id(), -398);
  EXPECT_FALSE(single->encrypted);
  // The group still waiting is "gap"; the single message left nothing behind.
  EXPECT_EQ(a.pending(), 1u);
  auto filled = a.add(part("gap", 1, false, "b"));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->body, "abc");
}

// With no ID to go by, equal session and event headers are what tie the two parts together.
TEST(PhoneParts, NoticesWithoutIdGroupBySessionAndEvent) {
  message_assembler a;
  std::vector<std::pair<std::string, std::string>> h = {{std::string(hdr::session), "S"},
                                                        {std::string(hdr::event_name), "moravi.config.update"}};
  EXPECT_FALSE(a.add(part("", 0, false, "Command: a", h)));
  auto done = a.add(part("", 1, true, "b", h));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "Command: ab");
}

// Supplies one password and one salt, so a test can break a single input while the rest stay
// valid.
class PhonePartsCipher : public ::testing::Test {
 protected:
  std::string pw_ = std::string(40, '\x07');
  msg_salt salt_ = {9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<std::pair<std::string, std::string>> salt_header() {
    return {{std::string(hdr::salt), salt_text(salt_)}};
  }
};

// The server's one cipher stream cut at part boundaries that do not fall on blocks.
TEST_F(PhonePartsCipher, DecryptsOneStreamAcrossParts) {
  // AES works on 16-byte blocks and 900 is 56 blocks plus 4 bytes, so the cut falls inside a
  // block. The parts also arrive in reverse, so they must be put in order before decryption.
  std::string plain = std::string(900, 'p') + "q";
  auto b64 = fake_server_test::stream_encrypt(fake_server_test::server_key(pw_, salt_),
                                              {plain.substr(0, 900), plain.substr(900)});
  message_assembler a;
  EXPECT_FALSE(a.add(part("E", 1, true, b64[1], salt_header())));
  auto done = a.add(part("E", 0, false, b64[0], salt_header()));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->encrypted);
  EXPECT_TRUE(decrypt_message(*done, pw_));
  EXPECT_TRUE(done->body_ok);
  EXPECT_EQ(done->body, plain);
}

TEST_F(PhonePartsCipher, RefusesBrokenEncryptedMessages) {
  auto b64 = fake_server_test::stream_encrypt(fake_server_test::server_key(pw_, salt_), {std::string(20, 'a'), "b"});
  struct faulty {
    const char *what;
    // Part 0 carries the fixture's salt in every case; salt1 applies to part 1 alone.
    std::string body0, body1, salt1;
    std::string password;
  };
  std::string good_salt = salt_text(salt_);
  std::string joined_b64 = base64_encode(*base64_decode(b64[0]) + *base64_decode(b64[1]));
  std::vector<faulty> cases = {
      {"parts are not base64 on their own", joined_b64.substr(0, 10), joined_b64.substr(10), good_salt, pw_},
      {"salts differ", b64[0], b64[1], "0000000000000000", pw_},
      {"wrong password", b64[0], b64[1], good_salt, std::string(40, 'x')},
  };
  for (const auto &c : cases) {
    message_assembler a;
    a.add(part("F", 0, false, c.body0, salt_header()));
    auto done = a.add(part("F", 1, true, c.body1, {{std::string(hdr::salt), c.salt1}}));
    // Gathering does not look at the cipher, so each faulty group still completes and is refused
    // only by decrypt_message.
    ASSERT_TRUE(done) << c.what;
    EXPECT_FALSE(decrypt_message(*done, c.password)) << c.what;
    EXPECT_FALSE(done->body_ok) << c.what;
  }
}

}  // namespace
