// The administrator's CLI on phones and lines, run through the host's CLI as a console would:
// the exact text of every command on a fixture with every kind of phone and line, the usage
// texts, name completion, and what the reconfiguring commands answer for phones that cannot be
// reached.
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "phone_users_admin.h"
#include "users_fixture.h"

namespace {

// alice sets every phone option; Alfred and bob set none (each substitute text shows); 6003 is
// named by digits. 6001 and trunk1 set every line option, 6002 and trunk2 none; 6009 is kept by
// its section after no phone lists it any more.
constexpr const char *kPhones =
    "[general]\n"
    "[alice]\ntype=phone\nfull_name=Alice Example\npin=1234\nmac=02:AA:BB:CC:DD:EE\nringtone=Bells\n"
    "timezone=Europe/Prague\nntp_server=ntp.example.org\nntp_resync=3600\nweb_ui_enabled=yes\n"
    "blf_unused_linekeys=yes\nparking_exten=700\nparking_transfer_type=blind\nconfig_file=alice.cfg\n"
    "line=6001\nexternal_line=trunk1\ncontact=http://dir.example.org/a.xml\ncontact=http://dir.example.org/b.xml\n"
    "[Alfred]\ntype=phone\nline=6002\n"
    "[bob]\ntype=phone\nexternal_line=trunk2\nparking_transfer_type=attended\n"
    "[6003]\ntype=phone\nline=6003\n"
    "[6001]\ntype=line\nsecret=line-secret\nexten=16001\ntransport=tcp\ndigit_map=[2-9]xxx\nline_label=Desk\n"
    "mailbox=6001@default\nvoicemail_uri=sip:vm@example.org\noutboundproxy_address=proxy.example.org\n"
    "reregistration_timeout=300\nregistration_retry_interval=30\nregistration_max_retries=4294967295\n"
    "first_name=Alice\nlast_name=Example\nlocation=Prague\ntitle=Boss\nlanguage=cs\n"
    "[6002]\ntype=line\n"
    "[6009]\ntype=line\n"
    "[trunk1]\ntype=external_line\nsecret=trunk-secret\nserver_address=sip.example.net\nserver_port=5070\n"
    "secondary_server_address=sip2.example.net\nsecondary_server_port=5071\nsecondary_server_transport=tcp\n"
    "authname=auth1\nuserid=user1\nregister=no\noutboundproxy_address=proxy.example.net\noutboundproxy_port=5080\n"
    "[trunk2]\ntype=external_line\n";

// Joined directly after the quoted phone name, hence the leading space. The answers are compared
// byte for byte, so the double space between the sentences and the closing newline count too.
constexpr const char *kHasNotContacted =
    " has not contacted the server.  The server is unaware of the location of this device and can not "
    "reconfigure it at this time.\n";

class UsersCli : public UsersFixture {
 protected:
  void SetUp() override {
    // The base set-up starts the host, which load() needs for writing the configuration file.
    UsersFixture::SetUp();
    // 6009 is listed by a phone first, so that the line exists when the phone stops listing it.
    std::string first(kPhones);
    // 10 is the length of "line=6003\n", so the phone 6003 gets a second line right after its own
    // and the rest of the text stays as it is.
    first.replace(first.find("line=6003\n"), 10, "line=6003\nline=6009\n");
    // The first load starts the subsystem, because `loaded` is still false. The second takes the
    // reload path with the unchanged kPhones, after which 6009 has its own section but no phone
    // that lists it.
    load(first);
    load(kPhones);
  }

  // The names of a container in its order.
  template <typename T>
  static std::vector<std::string> names_in_order(phone_container_walk<T> &&walk) {
    std::vector<std::string> out;
    while (phone_ref<T> obj = walk.next()) out.emplace_back(obj->name);
    return out;
  }

  // Every offer of a completion function, n = 0, 1, ... until it offers none.
  static std::vector<std::string> offers(char *(*complete)(const char *, int), const char *word) {
    // Each call asks again from the start for the offer numbered n, and a null pointer ends the
    // list. The offers are heap strings that belong to the caller, so each is copied and then
    // freed.
    std::vector<std::string> out;
    for (int n = 0; char *offer = complete(word, n); ++n) {
      out.emplace_back(offer);
      free(offer);
    }
    return out;
  }
};

// The summary of each entry is the command text itself, which lets one list serve both checks.
TEST_F(UsersCli, EntriesAreRegisteredWithThePhonesAndRemovedWithThem) {
  const std::vector<std::string> commands = {
      "moravi_phones show phone", "moravi_phones show phones",       "moravi_phones show lines",
      "moravi_phones show line",  "moravi_phones reconfigure phone", "moravi_phones reconfigure all",
  };
  for (const std::string &c : commands) EXPECT_EQ(cvtest::cli_summary(c), c);
  // The subsystem is shut down by hand here, so `loaded` is cleared to keep TearDown from shutting
  // it down a second time.
  phone_users_shutdown();
  loaded = false;
  // A registered command would give 0 or 1, even with the additional word, so -1 shows that the
  // host no longer knows it.
  for (const std::string &c : commands) EXPECT_EQ(cvtest::cli_run(c + " x").status, -1) << c;
}

// The address is written with colons in the file and shown without them, and the pin appears just
// as set or not set. Internal lines come before external ones, then the contacts in file order,
// then an empty line.
TEST_F(UsersCli, ShowPhoneWithEveryOptionSet) {
  EXPECT_EQ(cvtest::cli("moravi_phones show phone alice"),
            "Name: alice\n"
            "Pin:  <Set>\n"
            "MAC: 02AABBCCDDEE\n"
            "Ringtone: Bells\n"
            "Timezone: Europe/Prague\n"
            "NTP Server: ntp.example.org\n"
            "NTP Resync: 3600\n"
            "Web UI enabled: Yes\n"
            "BLF on unused Line keys: Yes\n"
            "Parking Extension: 700\n"
            "Parking Transfer Type: Blind\n"
            "ConfigFile: alice.cfg\n"
            "Line:  6001\n"
            "External Line:  trunk1\n"
            "Contact: http://dir.example.org/a.xml\n"
            "Contact: http://dir.example.org/b.xml\n"
            "\n");
}

// Alfred has a line and nothing else. Unset options keep their row with a substitute or an empty
// value, while the external line and contact rows are left out altogether.
TEST_F(UsersCli, ShowPhoneSubstitutesForEveryUnsetOption) {
  EXPECT_EQ(cvtest::cli("moravi_phones show phone Alfred"),
            "Name: Alfred\n"
            "Pin:  <Not Set>\n"
            "MAC: <none>\n"
            "Ringtone: Moravi\n"
            "Timezone: \n"
            "NTP Server: default\n"
            "NTP Resync: default\n"
            "Web UI enabled: No\n"
            "BLF on unused Line keys: No\n"
            "Parking Extension: None\n"
            "Parking Transfer Type: Default\n"
            "ConfigFile: AUTO_GENERATED\n"
            "Line:  6002\n"
            "\n");
}

TEST_F(UsersCli, ShowPhoneParkingTransferTypes) {
  const std::string attended = cvtest::cli("moravi_phones show phone bob");
  // The searched text spans neighbouring rows, so it also proves that no internal line row stands
  // between ConfigFile and External Line and that no contact follows.
  EXPECT_NE(attended.find("\nParking Transfer Type: Attended\nConfigFile: AUTO_GENERATED\nExternal Line:  trunk2\n\n"),
            std::string::npos)
      << attended;
  {
    // The block ends before the next command runs. Its locals go in reverse order, so the lock is
    // released while the reference still keeps the phone alive.
    auto u = user("bob");
    phone_object_lock lock(u.get());
    // Set on the object directly rather than through the file. The row then reads None, which
    // differs from the Default that Alfred shows for an option left unset.
    u->parking_transfer_type = 7;
  }
  const std::string other = cvtest::cli("moravi_phones show phone bob");
  EXPECT_NE(other.find("\nParking Transfer Type: None\n"), std::string::npos) << other;
}

// Showing a phone or line respects letter case, unlike completion and reconfigure, which accept
// ALICE for alice. A name that does not match is no error for the host: the status is 0 and
// nothing is printed.
TEST_F(UsersCli, ShowPhoneAndLineCompareNamesExactly) {
  struct {
    const char *line;
    bool shown;
  } cases[] = {
      {"moravi_phones show phone 6003", true},    {"moravi_phones show phone Alice", false},
      {"moravi_phones show phone alfred", false}, {"moravi_phones show phone carol", false},
      {"moravi_phones show line trunk1", true},   {"moravi_phones show line TRUNK1", false},
      {"moravi_phones show line 7000", false},
  };
  for (const auto &c : cases) {
    cvtest::cli_result r = cvtest::cli_run(c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    // rfind with position 0 can match at the start only, so this asks whether the output begins
    // with "Name: ".
    EXPECT_EQ(r.output.rfind("Name: ", 0) == 0, c.shown) << c.line << "\n" << r.output;
    if (!c.shown) {
      EXPECT_EQ(r.output, "") << c.line;
    }
  }
}

// Names are kept to 127 bytes; the argument compares whole, so a longer one names nothing, not
// even the phone or line whose kept name it begins with.
TEST_F(UsersCli, ShowPhoneAndLineCompareTheWholeArgument) {
  const std::string phone(127, 'P'), line(127, 'L');
  load("[general]\n[" + phone + "]\ntype=phone\nline=" + line + "\n[" + line + "]\ntype=line\n");
  struct {
    std::string line;
    bool shown;
  } cases[] = {
      {"moravi_phones show phone " + phone, true},
      {"moravi_phones show phone " + phone + "QQQ", false},
      {"moravi_phones show line " + line, true},
      {"moravi_phones show line " + line + "QQQ", false},
  };
  for (const auto &c : cases) {
    cvtest::cli_result r = cvtest::cli_run(c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.output.rfind("Name: ", 0) == 0, c.shown) << c.line << "\n" << r.output;
    if (!c.shown) {
      EXPECT_EQ(r.output, "") << c.line;
    }
  }
}

// The file gives registration_max_retries as 4294967295, which is 2^32 - 1 and reads as -1 in a
// signed 32-bit number. The extension 16001 comes from exten and not from the name of the line,
// and an internal line has no row for its secret at all.
TEST_F(UsersCli, ShowInternalLineWithEveryOptionSet) {
  // The secret never shows; an outbound proxy without a port shows 5060; the registration numbers
  // are signed.
  EXPECT_EQ(cvtest::cli("moravi_phones show line 6001"),
            "Name: 6001\n"
            "Type: Internal Line\n"
            "Dialable Extension: 16001\n"
            "Transport: tcp\n"
            "Digitmap: [2-9]xxx\n"
            "Line Label: Desk\n"
            "Mailbox: 6001@default\n"
            "Voicemail URI: sip:vm@example.org\n"
            "OutboundProxy: proxy.example.org:5060\n"
            "Re-registration: 300\n"
            "Registration Retry Interval: 30\n"
            "Registration Max Retries: -1\n"
            "First Name: Alice\n"
            "Last Name: Example\n"
            "Location: Prague\n"
            "Title: Boss\n"
            "Language: cs\n"
            "\n"
            "\n");
}

// Without exten the extension falls back to the line's name, and the transport to udp. The
// outbound proxy row and the three registration rows disappear when unset, whereas the text fields
// stay as empty rows.
TEST_F(UsersCli, ShowInternalLineWithNothingSet) {
  EXPECT_EQ(cvtest::cli("moravi_phones show line 6002"),
            "Name: 6002\n"
            "Type: Internal Line\n"
            "Dialable Extension: 6002\n"
            "Transport: udp\n"
            "Digitmap: \n"
            "Line Label: \n"
            "Mailbox: \n"
            "Voicemail URI: \n"
            "First Name: \n"
            "Last Name: \n"
            "Location: \n"
            "Title: \n"
            "Language: \n"
            "\n"
            "\n");
}

// External lines add a block from SIP Secret to Register between the outbound proxy and First
// Name. The proxy of trunk1 has its own port, so 5080 shows instead of the 5060 that stands in for
// a missing one.
TEST_F(UsersCli, ShowExternalLines) {
  EXPECT_EQ(cvtest::cli("moravi_phones show line trunk1"),
            "Name: trunk1\n"
            "Type: External Line\n"
            "Dialable Extension: trunk1\n"
            "Transport: udp\n"
            "Digitmap: \n"
            "Line Label: \n"
            "Mailbox: \n"
            "Voicemail URI: \n"
            "OutboundProxy: proxy.example.net:5080\n"
            "SIP Secret: <set>\n"
            "Server Address: sip.example.net\n"
            "Server Port: 5070\n"
            "Secondary Server Address: sip2.example.net\n"
            "Secondary Server Port: 5071\n"
            "Secondary Server Transport: tcp\n"
            "AuthName: auth1\n"
            "UserID: user1\n"
            "Register: NO\n"
            "First Name: \n"
            "Last Name: \n"
            "Location: \n"
            "Title: \n"
            "Language: \n"
            "\n"
            "\n");
  // With nothing set, the secondary transport still shows udp and Register shows YES, so trunk1
  // needs its explicit register=no to show NO.
  const std::string bare = cvtest::cli("moravi_phones show line trunk2");
  EXPECT_NE(bare.find("\nSIP Secret: <not set>\nServer Address: \nServer Port: \nSecondary Server Address: \n"
                      "Secondary Server Port: \nSecondary Server Transport: udp\nAuthName: \nUserID: \n"
                      "Register: YES\nFirst Name: \n"),
            std::string::npos)
      << bare;
}

// Each output is searched for all three secrets, not just its own. The search is for plain
// substrings, so kPhones must not hold the digits of alice's pin in any other value shown, such as
// a port or an extension.
TEST_F(UsersCli, NoSecretEverShows) {
  for (const char *line : {"moravi_phones show phone alice", "moravi_phones show line 6001",
                           "moravi_phones show line trunk1", "moravi_phones show phones", "moravi_phones show lines"}) {
    const std::string out = cvtest::cli(line);
    for (const char *secret : {"1234", "line-secret", "trunk-secret"})
      EXPECT_EQ(out.find(secret), std::string::npos) << line << " shows " << secret;
  }
}

TEST_F(UsersCli, ShowLineWithoutMemoryPrintsNothing) {
  // Earlier messages are dropped so that the count of 1 below belongs to this command alone.
  cvtest::log_clear();
  cvtest::alloc_fail_nth(1);
  cvtest::cli_result r = cvtest::cli_run("moravi_phones show line 6001");
  // Cleared before the checks, so that the injected failure cannot reach anything but the command.
  cvtest::alloc_fail_clear();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(
      cvtest::log_find_containing(CVN_LOG_ERROR, "Memory Allocation Failure in function handle_cli_show_line").size(),
      1u);
}

TEST_F(UsersCli, ShowPhonesListsEveryPhoneInContainerOrder) {
  std::string expected = "---- Moravi Phones ----\n";
  for (const std::string &name : names_in_order(phone_user_walk())) expected += name + "\n";
  expected += "----  4 Phones Found    ----\n";
  EXPECT_EQ(cvtest::cli("moravi_phones show phones"), expected);
}

TEST_F(UsersCli, ShowLinesSeparatesMappedFromUnmapped) {
  // A line with an empty name counts as listed by every phone with a free slot.
  phone_ref<phone_line> unnamed(phone_line_create("", 0));
  ASSERT_TRUE(unnamed);
  phone_line_link(unnamed.get());
  const std::vector<std::string> kinds = {"6001", "6002", "6003", "trunk1", "trunk2", ""};
  std::string mapped, unmapped;
  for (const std::string &name : names_in_order(phone_line_walk())) {
    if (name == "6009") {
      unmapped += "    6009  Internal\n";
    } else {
      ASSERT_NE(std::find(kinds.begin(), kinds.end(), name), kinds.end()) << name;
      mapped += "    " + name + "  " + (name.rfind("trunk", 0) == 0 ? "External" : "Internal") + "\n";
    }
  }
  EXPECT_EQ(cvtest::cli("moravi_phones show lines"), "--- Lines Mapped to Phones ---\n" + mapped +
                                                         "--- Lines Un-Mapped to Phones ---\n" + unmapped +
                                                         "---- 7 SIP Lines Found ----\n");
}

// Commands that take a name want exactly one word after them and answer status 1 with their usage
// otherwise. Commands without a name ignore additional words and run.
TEST_F(UsersCli, WrongWordCountsShowTheUsage) {
  struct {
    const char *line;
    const char *usage;  // nullptr: the command runs
  } cases[] = {
      {"moravi_phones show phone", "Usage moravi_phones show phone [<phone name>]\n"},
      {"moravi_phones show phone alice bob", "Usage moravi_phones show phone [<phone name>]\n"},
      {"moravi_phones show line", "Usage moravi_phones show line [<line name>]\n"},
      {"moravi_phones show line 6001 6002", "Usage moravi_phones show line [<line name>]\n"},
      {"moravi_phones reconfigure phone", "Usage moravi_phones reconfigure phone [<phone name>]\n"},
      {"moravi_phones reconfigure phone alice bob", "Usage moravi_phones reconfigure phone [<phone name>]\n"},
      {"moravi_phones show phones extra words", nullptr},
      {"moravi_phones show lines extra", nullptr},
      {"moravi_phones reconfigure all extra", nullptr},
  };
  for (const auto &c : cases) {
    cvtest::cli_result r = cvtest::cli_run(c.line);
    if (c.usage) {
      EXPECT_EQ(r.status, 1) << c.line;
      EXPECT_EQ(r.output, c.usage) << c.line;
    } else {
      EXPECT_EQ(r.status, 0) << c.line;
      EXPECT_EQ(r.output.find("Usage"), std::string::npos) << c.line;
    }
  }
  // No count of words brings up these three usage texts, as the cases above show, so they are
  // asked of the host directly.
  EXPECT_EQ(cvtest::cli_usage("moravi_phones show phones"), "Usage moravi_phones show phones\n");
  EXPECT_EQ(cvtest::cli_usage("moravi_phones show lines"), "Usage moravi_phones show lines\n");
  EXPECT_EQ(cvtest::cli_usage("moravi_phones reconfigure all"), "Usage moravi_phones reconfigure all\n");
}

TEST_F(UsersCli, CompletionOffersNamesInContainerOrderIgnoringCase) {
  // The names of `all` that begin with `prefix` in any letter case, in container order.
  auto beginning = [](const std::vector<std::string> &all, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &name : all)
      if (strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) out.push_back(name);
    return out;
  };
  const std::vector<std::string> phones = names_in_order(phone_user_walk());
  const std::vector<std::string> lines = names_in_order(phone_line_walk());
  ASSERT_EQ(beginning(phones, "al").size(), 2u);
  for (const char *word : {"al", "AL", "aL", "", "6", "alx"})
    EXPECT_EQ(offers(complete_user_name, word), beginning(phones, word)) << word;
  ASSERT_EQ(beginning(lines, "trunk").size(), 2u);
  for (const char *word : {"TRUNK", "trunk1", "60", ""})
    EXPECT_EQ(offers(complete_line_name, word), beginning(lines, word)) << word;
}

// The trailing space in some cases starts a new word. After "show phone alice " the name is
// already complete, so nothing more is offered, while after "reconfigure " the host itself offers
// the next words of the registered commands.
TEST_F(UsersCli, HostCompletionAtTheNameWordOnly) {
  using v = std::vector<std::string>;
  struct {
    const char *line;
    v offers;  // as the host's completion gives them: sorted
  } cases[] = {
      {"moravi_phones show phone al", v{"Alfred", "alice"}},
      {"moravi_phones show phone AL", v{"Alfred", "alice"}},
      {"moravi_phones reconfigure phone b", v{"bob"}},
      {"moravi_phones show line tr", v{"trunk1", "trunk2"}},
      {"moravi_phones show line 600", v{"6001", "6002", "6003", "6009"}},
      {"moravi_phones show phone alice ", v{}},
      {"moravi_phones show phones ", v{}},
      {"moravi_phones show lines ", v{}},
      {"moravi_phones reconfigure all ", v{}},
      {"moravi_phones reconfigure ", v{"all", "phone"}},
  };
  for (const auto &c : cases) EXPECT_EQ(cvtest::cli_complete(c.line), c.offers) << c.line;
}

// The name would match, so the null pointer comes from the failed allocation and not from a lack
// of offers; the logged error confirms it.
TEST_F(UsersCli, CompletionWithoutMemoryOffersNothing) {
  cvtest::log_clear();
  cvtest::alloc_fail_nth(1);
  EXPECT_EQ(complete_user_name("alice", 0), nullptr);
  cvtest::alloc_fail_clear();
  EXPECT_EQ(cvtest::log_find_containing(CVN_LOG_ERROR, "Memory Allocation Failure in function complete_name").size(),
            1u);
}

TEST_F(UsersCli, ReconfigurePhoneThatCannotBeReached) {
  {
    // A location whose session no longer exists: the send fails like a missing location.
    auto u = user("bob");
    phone_object_lock lock(u.get());
    cvn_string_field_set(u.get(), last_uri, "sip:127.0.0.1:5999");
    cvn_string_field_set(u.get(), last_session_id, "0123456789abcdef");
  }
  // The name is found in any letter case, and the answer uses the full name where there is one:
  // ALICE gives 'Alice Example', while alfred gives 'Alfred' as the file spells it. For an unknown
  // phone the typed word is repeated.
  struct {
    const char *line;
    std::string output;
  } cases[] = {
      {"moravi_phones reconfigure phone ALICE", std::string("Phone 'Alice Example'") + kHasNotContacted},
      {"moravi_phones reconfigure phone alfred", std::string("Phone 'Alfred'") + kHasNotContacted},
      {"moravi_phones reconfigure phone bob", std::string("Phone 'bob'") + kHasNotContacted},
      {"moravi_phones reconfigure phone carol", "Could not find user with name 'carol' to reconfigure.\n"},
      {"moravi_phones reconfigure all", "Reconfigure message successfully sent to all known device locations.\n"},
  };
  for (const auto &c : cases) {
    cvtest::cli_result r = cvtest::cli_run(c.line);
    // The host counts these as commands that ran, so the failure to reach a phone shows in the
    // text and not in the status.
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.output, c.output) << c.line;
  }
}

}  // namespace
