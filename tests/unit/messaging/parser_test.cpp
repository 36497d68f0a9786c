// The SIP URI and name-address parser and the URI comparison, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvane_testing.h"
#include "reqresp_parser.h"

namespace {

// The parser's warnings are looked up at this level, whereas the debug message about a missing
// scheme is looked up at 0.
constexpr int WARN = 3;

TEST(ReqrespParserBrackets, Table) {
  // A result of 0 means a closing bracket ended the URI, even with no opening one, as in
  // "sip:a>rest". 1 means there were no brackets and the whole value is the URI, and -1 means a
  // bracket or quote was left open, with both outputs empty. Brackets inside a quoted name are
  // skipped, and an escaped quote doesn't end that name.
  struct {
    const char *in;
    int result;
    const char *uri;
    const char *residue;
    const char *warning;  // format text logged, or nullptr
  } cases[] = {
      {"<sip:10.0.0.5>", 0, "sip:10.0.0.5", "", nullptr},
      {"\"A <b>\" <sip:x@h>;tag=1", 0, "sip:x@h", ";tag=1", nullptr},
      {"\"A \\\" <b\" <sip:x@h>", 0, "sip:x@h", "", nullptr},
      {"\"\" <sip:e@h>", 0, "sip:e@h", "", nullptr},
      {"sip:10.0.0.5", 1, "sip:10.0.0.5", "", nullptr},
      {"sip:a>rest", 0, "sip:a", "rest", nullptr},
      {"<sip:10.0.0.5", -1, "", "", "No closing bracket found in '<sip:10.0.0.5'\n"},
      {"\"open <sip:x>", -1, "", "", "No closing quote found in '\"open <sip:x>'\n"},
      {"", 1, "", "", nullptr},
  };
  for (const auto &c : cases) {
    cvtest::log_clear();
    std::string text = c.in;
    // Starting from null makes the string comparisons fail if the parser leaves an output unset,
    // including on the error cases.
    char *uri = nullptr, *residue = nullptr;
    EXPECT_EQ(get_in_brackets_full(text.data(), &uri, &residue), c.result) << c.in;
    EXPECT_STREQ(uri, c.uri) << c.in;
    EXPECT_STREQ(residue, c.residue) << c.in;
    if (c.warning) {
      EXPECT_EQ(cvtest::log_count(WARN, c.warning), 1u) << c.in;
    } else {
      EXPECT_TRUE(cvtest::log_find(WARN, "").empty() && cvtest::log_entries().empty()) << c.in;
    }
  }
}

TEST(ReqrespParserBrackets, BracketedUriFallsBackToTheWholeValue) {
  std::string ok = "Phone <sip:p@10.0.0.5>";
  EXPECT_STREQ(get_bracketed_uri(ok.data()), "sip:p@10.0.0.5");
  std::string broken = "<sip:10.0.0.5";
  // When the bracket isn't closed, the caller gets its own pointer back, and the next check shows
  // that the text was left uncut.
  EXPECT_EQ(get_bracketed_uri(broken.data()), broken.data());
  EXPECT_STREQ(get_bracketed_uri(broken.data()), "<sip:10.0.0.5");
}

TEST(ReqrespParserCallerIdName, Table) {
  // The offset is where parsing should go on: one past the closing quote for a quoted name, or the
  // '<' for an unquoted one. It is 0 when no name can be taken. Control characters other than the
  // tab are dropped from a quoted name, and '#' and '$' from an unquoted one.
  struct {
    const char *in;
    const char *name;
    int offset;  // of the returned position, -1 for the end of the closing quote search
  } cases[] = {
      {"John Doe <sip:10.0.0.5>", "John Doe", 9},
      {"sip:10.0.0.5", "", 0},
      {"  <sip:x>", "", 2},
      {"\"Doe, John\" <sip:x>", "Doe, John", 11},
      {"\"a\\\"b\" <sip:x>", "a\"b", 6},
      {"\"tab\there\x01\" <sip:x>", "tab\there", 11},
      {"\"unterminated <sip:x>", "", 0},
      {"Jo#hn$ <sip:x>", "John", 7},
      {"name only", "", 0},
  };
  for (const auto &c : cases) {
    cvtest::log_clear();
    char out[64];
    // The old content shows that the buffer is emptied when a value has no name, not merely left
    // alone.
    strcpy(out, "junk");
    const char *pos = get_calleridname(c.in, out, sizeof(out));
    EXPECT_STREQ(out, c.name) << c.in;
    EXPECT_EQ(pos - c.in, c.offset) << c.in;
  }
  // The log is cleared at the start of each case, so this count covers the last one alone, a value
  // without quotes.
  EXPECT_EQ(cvtest::log_count(-1, "No ending quote for display-name was found\n"), 0u);
  char out[8];
  get_calleridname("\"open", out, sizeof(out));
  EXPECT_EQ(cvtest::log_count(WARN, "No ending quote for display-name was found\n"), 1u);
}

TEST(ReqrespParserCallerIdName, LongNameIsCutToTheBuffer) {
  std::string in = std::string(100, 'a') + " <sip:x>";
  char out[8];
  // The name is cut to seven characters plus the terminator, but the returned position is still
  // the '<' at 101, after 100 letters and a space. A size of 0 returns the start of the input.
  EXPECT_EQ(get_calleridname(in.c_str(), out, sizeof(out)), in.c_str() + 101);
  EXPECT_STREQ(out, "aaaaaaa");
  EXPECT_EQ(get_calleridname(in.c_str(), out, 0), in.c_str());
}

TEST(ReqrespParserUri, Table) {
  // The expected values show the scheme being matched as "sip" without its colon, and the rest
  // being split at its first colon. So "sip:proxy@" leaves ":proxy", giving an empty user and
  // "proxy" as pass, while "sips:u@" gives "s" and "u". A URI without '@' keeps the colon in front
  // of its host. Schemes match in either case, but parameter names do not, and lr is set by a bare
  // "lr" or "lr=yes" but not by "lr=off".
  struct {
    const char *in;
    const char *schemes;
    int result;
    const char *user, *pass, *hostport, *headers;
    const char *transport, *maddr;
    int lr;
  } cases[] = {
      {"sip:proxy@10.0.0.5:5060", PHONE_SIP_SCHEMES, 0, "", "proxy", "10.0.0.5:5060", "", "", "", 0},
      {"sip:10.0.0.5:5060", PHONE_SIP_SCHEMES, 0, "", "", ":10.0.0.5:5060", "", "", "", 0},
      {"sips:u@h", PHONE_SIP_SCHEMES, 0, "s", "u", "h", "", "", "", 0},
      {"tel:100", PHONE_SIP_SCHEMES, -1, "", "", "tel:100", "", "", "", 0},
      {"sip:u:pw@h;transport=tcp;maddr=1.2.3.4;lr?a=b", PHONE_SIP_SCHEMES, 0, "", "u:pw", "h", "a=b", "tcp", "1.2.3.4",
       1},
      {"sip:h;lr=off;transport=udp", PHONE_SIP_SCHEMES, 0, "", "", ":h", "", "udp", "", 0},
      {"sip:h;foo=1;lr=yes", PHONE_SIP_SCHEMES, 0, "", "", ":h", "", "", "", 1},
      {"sip:h;Transport=tcp", PHONE_SIP_SCHEMES, 0, "", "", ":h", "", "", "", 0},
      {"SIP:u@h", PHONE_SIP_SCHEMES, 0, "", "u", "h", "", "", "", 0},
  };
  for (const auto &c : cases) {
    std::string text = c.in;
    // The outputs start unset, so the checks below rely on the parser writing them even when it
    // returns -1.
    char *user, *pass, *hostport, *headers, *residue;
    sip_uri_params params;
    EXPECT_EQ(parse_uri_full(text.data(), c.schemes, &user, &pass, &hostport, &params, &headers, &residue), c.result)
        << c.in;
    EXPECT_STREQ(user, c.user) << c.in;
    EXPECT_STREQ(pass, c.pass) << c.in;
    EXPECT_STREQ(hostport, c.hostport) << c.in;
    EXPECT_STREQ(headers, c.headers) << c.in;
    EXPECT_STREQ(params.transport, c.transport) << c.in;
    EXPECT_STREQ(params.maddr, c.maddr) << c.in;
    EXPECT_EQ(params.lr, c.lr) << c.in;
  }
}

// Each output may be null when the caller doesn't want it, and so may the scheme list. An output
// that is asked for still becomes an empty string on refusal, so callers can read it without
// checking the result first.
TEST(ReqrespParserUri, EmptyAndAbsentAreRefusedWithEmptyOutputs) {
  char *hostport = nullptr;
  EXPECT_EQ(parse_uri_full(nullptr, PHONE_SIP_SCHEMES, nullptr, nullptr, &hostport, nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(hostport, "");
  char empty[1] = "";
  EXPECT_EQ(parse_uri_full(empty, nullptr, nullptr, nullptr, &hostport, nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(hostport, "");
}

TEST(ReqrespParserUri, MissingSchemeIsLoggedOnlyWithDebug) {
  std::string a = "tel:100";
  cvtest::log_clear();
  parse_uri_full(a.data(), PHONE_SIP_SCHEMES, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(cvtest::log_entries().empty());
  cvtest::set_host_debug(1);
  std::string b = "tel:100";
  parse_uri_full(b.data(), PHONE_SIP_SCHEMES, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // The debug level is host-wide, so it is put back before later tests read the log.
  cvtest::set_host_debug(0);
  EXPECT_EQ(cvtest::log_count(0, "No supported scheme found in 'tel:100' using the scheme[s] sip,sips\n"), 1u);
}

TEST(ReqrespParserNameAddr, HostPortOfTo) {
  // The two failures stop at different stages. "<tel:100>" gets past the brackets and fails on the
  // scheme, so its text ends up in hostport, while "<sip:open" fails at the bracket and leaves
  // hostport empty.
  struct {
    const char *in;
    int result;
    const char *hostport;
  } cases[] = {
      {"<sip:proxy@10.0.0.5:5060>", 0, "10.0.0.5:5060"},
      {"<sip:10.0.0.5:5060>", 0, ":10.0.0.5:5060"},
      {"\"Desk\" <sip:100@pbx.example:5070>;tag=abc", 0, "pbx.example:5070"},
      {"sip:100@h", 0, "h"},
      {"<tel:100>", -1, "tel:100"},
      {"<sip:open", -1, ""},
  };
  for (const auto &c : cases) {
    std::string text = c.in;
    char *hostport;
    EXPECT_EQ(parse_name_addr_full(text.data(), PHONE_SIP_SCHEMES, nullptr, nullptr, nullptr, &hostport, nullptr,
                                   nullptr, nullptr),
              c.result)
        << c.in;
    EXPECT_STREQ(hostport, c.hostport) << c.in;
  }
}

TEST(ReqrespParserNameAddr, DisplayNameIsCopiedToTheStartOfTheValue) {
  std::string text = "\"Front Desk\" <sip:100@h>;tag=9";
  char *name, *user, *hostport, *residue;
  EXPECT_EQ(parse_name_addr_full(text.data(), PHONE_SIP_SCHEMES, &name, &user, nullptr, &hostport, nullptr, nullptr,
                                 &residue),
            0);
  // The name is written over the start of the caller's buffer, so it lives only as long as text
  // and the original value is gone afterwards.
  EXPECT_EQ(name, text.data());
  EXPECT_STREQ(name, "Front Desk");
  // No pass output was requested, so the user part isn't split at the colon and keeps it in front.
  EXPECT_STREQ(user, ":100");
  EXPECT_STREQ(hostport, "h");
  // The residue here starts after the semicolon, unlike the one from get_in_brackets_full(), which
  // keeps it.
  EXPECT_STREQ(residue, "tag=9");

  std::string bare = "sip:100@h";
  EXPECT_EQ(parse_name_addr_full(bare.data(), PHONE_SIP_SCHEMES, &name, nullptr, nullptr, &hostport, nullptr, nullptr,
                                 nullptr),
            0);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(hostport, "h");
}

TEST(ReqrespParserTransport, OnlyTheTransportIsHandedOut) {
  std::string text = "sip:u@h:5060;transport=TLS;lr";
  char *hostport, *transport;
  EXPECT_EQ(parse_uri_transport(text.data(), PHONE_SIP_SCHEMES, nullptr, nullptr, &hostport, &transport), 0);
  EXPECT_STREQ(hostport, "h:5060");
  // The value keeps the case it was written in, so callers comparing it must allow for that.
  EXPECT_STREQ(transport, "TLS");
}

// URI and parameter comparisons run between the locale's init and free, and pairing the two around
// each test lets the next one initialise again.
class ReqrespCompare : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reqresp_parser_locale_init(), 0); }
  void TearDown() override { reqresp_parser_locale_free(); }
};

TEST_F(ReqrespCompare, UriTable) {
  struct {
    const char *a, *b;
    int result;
  } cases[] = {
      {"sip:p@10.0.0.5:5060", "sip:p@10.0.0.5:5060", 0},
      {"sip:p@10.0.0.5;transport=udp", "sip:p@10.0.0.5", 0},
      {"sip:p@10.0.0.5;user=phone", "sip:p@10.0.0.5", 1},
      {"sip:p@10.0.0.5", "sip:p@10.0.0.5;user=phone", 1},
      {"SIP:p@10.0.0.5", "sip:p@10.0.0.5", 1},
      {"sip:p@10.0.0.5", "sips:p@10.0.0.5", 1},
      {"tel:100", "tel:100", 1},
      {"sip:P@h", "sip:p@h", 1},
      {"sip:p@HOST.example", "sip:p@host.EXAMPLE", 0},
      {"sip:p@127.0.0.1", "sip:p@localhost", 1},
      {"sip:p@[::ffff:10.0.0.5]:5060", "sip:p@10.0.0.5:5060", 0},
      {"sip:p@10.0.0.5:5060", "sip:p@10.0.0.5:5061", 1},
      {"sip:%70@h", "sip:p@h", 0},
      {"sip:p@h", "sip:h", 1},
      {"sip:", "sip:", 1},
      {"sip:h?a=1&b=2", "sip:h?b=2&a=1", 0},
      {"sip:h?a=1", "sip:h", 1},
      {"sip:h;maddr=X?x=y", "sip:h;maddr=x?X=Y", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sip_uri_compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(sip_uri_compare(nullptr, "sip:h"), 1);
  EXPECT_EQ(sip_uri_compare("sip:h", nullptr), 1);
}

TEST_F(ReqrespCompare, ParamsTable) {
  // Order and case don't matter, and unknown parameters such as foo and bar are ignored. maddr and
  // ttl make a difference even when only one side has them.
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"lr;maddr=X", "maddr=x", true},
      {"maddr=x", "", false},
      {"", "ttl=5", false},
      {"", "", true},
      {"transport=tcp", "transport=udp", false},
      {"foo=1", "bar=2", true},
      {"Method=INVITE", "method=invite", true},
  };
  for (const auto &c : cases) {
    // Only zero against non-zero is checked, so the exact value returned for a difference isn't
    // fixed here.
    EXPECT_EQ(sip_uri_params_compare(c.a, c.b) == 0, c.equal) << c.a << " vs " << c.b;
  }
}

// This test stays outside the fixture so that no locale is set up when it runs. The host
// comparison must still ignore case then.
TEST(ReqrespCompareNoLocale, HostsCompareWithoutTheLocaleToo) {
  EXPECT_EQ(sip_uri_host_compare("Pbx.Example", "pbx.example"), 0);
  EXPECT_NE(sip_uri_host_compare("pbx.example", "10.0.0.5"), 0);
}

}  // namespace
