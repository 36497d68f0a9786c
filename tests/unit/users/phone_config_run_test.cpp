// The configuration run over the module's file and the host's sip.conf, users.conf and
// voicemail.conf: phones, lines, mailboxes, removals and hints.
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane/logger.h"
#include "phone_user_config.h"
#include "scoped_lock.h"
#include "users_fixture.h"

namespace {

// Feeds configuration text to the module through the fixture's load and hook calls, then looks at
// what it leaves behind: phones and lines in the two containers, fields of single lines, and hints
// in the dialplan. Text handed to a hook stays in use for later runs, so the order of load and
// hook calls inside a test decides what a run sees. Where a test needs the changed flag, it loads
// a file by hand and calls build_user itself, so that the flag can be read right after a section
// is applied.
const char *const PHONES =
    "[general]\n"
    "[alice]\ntype=phone\nline=6001\nexternal_line=trunk1\n"
    "[bob]\ntype=phone\nline=6002\nline=6003\n"
    "[trunk1]\ntype=external_line\nserver_address=sip.example\nsecret=s3\n"
    "[6002]\ntype=line\nlabel_unused=1\ncallerid=\"Bob\" <6002>\n";

// PHONES has no section for 6001, so the values here reach that line unopposed, while 6002 has a
// callerid in both files and shows which of them wins.
const char *const SIP = "[general]\ncontext=default\n[6001]\nsecret=a\nhost=dynamic\n[6002]\ncallerid=sip\n";

// A hint sits at priority -1 of the extension auto_hint_ plus the line name, and its value joins
// two devices with a comma: for 6001 it is SIP/6001,CustomPresence:6001. Positive checks go
// through here and compare the value too; checks that a hint is gone use find_priority, so a
// leftover with any value counts.
bool has_hint(const std::string &context, const std::string &line) {
  return cvtest::has_priority(context, "auto_hint_" + line, -1, "SIP/" + line + ",CustomPresence:" + line, "");
}

class ConfigRun : public UsersFixture {};

TEST_F(ConfigRun, BuildsPhonesLinesAndHints) {
  load(PHONES);
  // The hooks come after the load, so these settings have to reach lines that the first run has
  // already made.
  hook(sip_config_hook_cb, "sip.conf", SIP);
  hook(voicemail_config_hook_cb, "voicemail.conf",
       "[general]\n[default]\n6001 => 1234,Alice\n[zonemessages]\n6002 => x\n");

  auto alice = user("alice");
  ASSERT_TRUE(alice);
  EXPECT_STREQ(alice->lines[0].name, "6001");
  // Slots follow the order of the options in the phone's section, with line and external_line
  // sharing one sequence.
  EXPECT_STREQ(alice->lines[1].name, "trunk1");
  EXPECT_EQ(alice->lines[1].flags, SLOT_FLAG_EXTERNAL);
  EXPECT_EQ(line_field("6001", &phone_line::secret), "a");
  EXPECT_EQ(line_field("6001", &phone_line::mailbox), "6001@default");
  EXPECT_EQ(line_field("6002", &phone_line::mailbox), "");                 // zonemessages is not a mailbox context
  EXPECT_EQ(line_field("6002", &phone_line::callerid), "\"Bob\" <6002>");  // the module's section wins
  // The section gives a server_address and no port, so 5060 is filled in.
  EXPECT_EQ(line_field("trunk1", &phone_line::server_port), "5060");
  EXPECT_TRUE(line("trunk1")->flags & LINE_FLAG_EXTERNAL);

  for (const char *l : {"6001", "6002", "6003"}) EXPECT_TRUE(has_hint("default", l)) << l;
  // trunk1 was made by external_line, and such a line gets no hint.
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_trunk1", -1, nullptr));
  EXPECT_EQ(line_field("6001", &phone_line::hint_context), "default");
}

// hint_context records where a line's hint sits now, apart from the context the settings ask for.
// The two differ while a move is due, and the old hint can only be found through this record.
TEST_F(ConfigRun, AContextChangeMovesTheHint) {
  load(PHONES);
  hook(sip_config_hook_cb, "sip.conf", SIP);
  ASSERT_TRUE(has_hint("default", "6001"));
  ASSERT_FALSE(cvtest::context_exists("sales"));
  hook(sip_config_hook_cb, "sip.conf", "[general]\n[6001]\ncontext=sales\n");
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr));
  EXPECT_TRUE(has_hint("sales", "6001"));
  // The context did not exist before the hook, so the module had to create it and put its own
  // registrar name on it.
  EXPECT_EQ(cvtest::context_registrar("sales"), "MORAVI_PHONE_USERS");
  EXPECT_EQ(line_field("6001", &phone_line::hint_context), "sales");

  // Everything the module added goes at shutdown, the context made for the hint too.
  phone_users_shutdown();
  // The test has shut the module down itself, so the fixture's state has to say so.
  loaded = false;
  EXPECT_FALSE(cvtest::context_exists("sales"));
  EXPECT_TRUE(cvtest::dialplan_priorities("default").empty());
}

// A line's hint ends in the context its last section gives, however many of the module's own
// sections name the line, and moves when a later run gives another.
TEST_F(ConfigRun, TheLastLineSectionPlacesTheHint) {
  // 6001 has two sections in one run, so its context passes from first to second while the file is
  // read. Placing a hint after each section would leave a context named first behind; the hint has
  // to wait until the sections are read.
  load("[p]\ntype=phone\nline=6001\n[6001]\ntype=line\ncontext=first\n[6001]\ntype=line\ncontext=second\n");
  EXPECT_TRUE(has_hint("second", "6001"));
  EXPECT_FALSE(cvtest::context_exists("first"));  // no context is made for a value replaced
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr));
  // The section of 6001 now comes before the phone that lists it. It still takes effect because
  // the line exists from the run before, while 6002 is new, has no section and falls back to the
  // default context.
  load("[6001]\ntype=line\ncontext=third\n[p]\ntype=phone\nline=6001\nline=6002\n");
  EXPECT_TRUE(has_hint("third", "6001"));
  EXPECT_TRUE(has_hint("default", "6002"));
  EXPECT_FALSE(cvtest::find_priority("second", "auto_hint_6001", -1, nullptr));
  EXPECT_EQ(line_field("6001", &phone_line::hint_context), "third");
  // Sections that keep the hint in place, then one that moves it again.
  load("[p]\ntype=phone\nline=6001\n[6001]\ntype=line\ncontext=third\n[6001]\ntype=line\ncontext=fourth\n");
  EXPECT_TRUE(has_hint("fourth", "6001"));
  EXPECT_FALSE(cvtest::find_priority("third", "auto_hint_6001", -1, nullptr));
}

TEST_F(ConfigRun, DefaultLineContextComesFromSipGeneral) {
  // The hook runs before any line exists, and 6003 has no section in either file, so its context
  // can only come from the [general] section kept from this call.
  hook(sip_config_hook_cb, "sip.conf", "[general]\ncontext=office\n");
  load(PHONES);
  EXPECT_EQ(line_field("6003", &phone_line::context), "office");
  EXPECT_TRUE(has_hint("office", "6003"));
}

// A hint's extension and text hold the line's whole name, however long: the documents name
// `auto_hint_` and the whole name, and two names alike in their first 100 characters keep two hints.
TEST_F(ConfigRun, LongLineNamesKeepTheirWholeHint) {
  const std::string a = std::string(100, 'n') + std::string(27, 'a');
  const std::string b = std::string(100, 'n') + "b";
  load("[p]\ntype=phone\nline=" + a + "\nline=" + b + "\n");
  for (const std::string &name : {a, b}) EXPECT_TRUE(has_hint("default", name)) << name.size();
  EXPECT_EQ(cvtest::dialplan_priorities("default").size(), 2u);
}

TEST_F(ConfigRun, RemovedPhoneAndUnconfirmedLinesGo) {
  load(PHONES);
  hook(sip_config_hook_cb, "sip.conf", SIP);
  // Dropping bob takes away the one phone that listed 6002 and 6003, while alice still holds 6001
  // and trunk1.
  load("[alice]\ntype=phone\nline=6001\nexternal_line=trunk1\n[6002]\ntype=line\n");
  EXPECT_TRUE(user("alice"));
  EXPECT_FALSE(user("bob"));
  EXPECT_TRUE(line("6002"));   // no phone lists it, but its section keeps it
  EXPECT_FALSE(line("6003"));  // nothing keeps it
  // The hint has to go with its line, or the dialplan would keep an entry for a line that no
  // longer exists.
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6003", -1, nullptr));
  EXPECT_TRUE(has_hint("default", "6002"));
}

// What a run confirms more than once (a repeated section, a name in another letter case, a line
// listed by two phones and named by its own section) still leaves what it no longer sees to go.
TEST_F(ConfigRun, RunDropsExactlyWhatItNoLongerSees) {
  struct {
    const char *before;
    const char *after;
    std::vector<const char *> phones_kept, phones_gone, lines_kept, lines_gone;
  } cases[] = {
      {"[a]\ntype=phone\n[b]\ntype=phone\n", "[a]\ntype=phone\n[a]\ntype=phone\n", {"a"}, {"b"}, {}, {}},
      {"[a]\ntype=phone\n[b]\ntype=phone\n", "[A]\ntype=phone\n[a]\ntype=phone\n", {"a"}, {"b"}, {}, {}},
      {"[p]\ntype=phone\nline=1\nline=2\n[q]\ntype=phone\nline=1\n",
       "[p]\ntype=phone\nline=1\n[q]\ntype=phone\nline=1\n[1]\ntype=line\n[1]\ntype=line\n",
       {"p", "q"},
       {},
       {"1"},
       {"2"}},
      {"[p]\ntype=phone\nline=1\nline=2\n",
       "[p]\ntype=phone\nline=1\nline=1\n[3]\ntype=line\n",
       {"p"},
       {},
       {"1"},
       {"2"}},
      {"[p]\ntype=phone\nline=1\n", "[p]\ntype=phone\nline=1\n", {"p"}, {}, {"1"}, {}},
  };
  for (const auto &c : cases) {
    load(c.before);
    load(c.after);
    for (const char *n : c.phones_kept) EXPECT_TRUE(user(n)) << c.after << " phone " << n;
    for (const char *n : c.phones_gone) EXPECT_FALSE(user(n)) << c.after << " phone " << n;
    for (const char *n : c.lines_kept) EXPECT_TRUE(line(n)) << c.after << " line " << n;
    for (const char *n : c.lines_gone) {
      EXPECT_FALSE(line(n)) << c.after << " line " << n;
      EXPECT_FALSE(cvtest::find_priority("default", std::string("auto_hint_") + n, -1, nullptr)) << n;
    }
    load("[general]\n");
    EXPECT_EQ(phone_user_count(), 0) << c.after;
    EXPECT_EQ(phone_line_count(), 0) << c.after;
  }
}

// Runs over files whose sections come in another order than the run before, with some added,
// some gone and names in another letter case, leave each phone with the lines of its own
// section and each line with its own settings.
TEST_F(ConfigRun, EveryOrderOfSectionsGivesEachPhoneItsOwnSection) {
  auto phone = [](int i) {
    return "[p" + std::to_string(i) + "]\ntype=phone\nline=" + std::to_string(100 + i) + "\npin=" + std::to_string(i) +
           "\n[" + std::to_string(100 + i) + "]\ntype=line\nfirst_name=F" + std::to_string(i) + "\n";
  };
  const std::vector<std::vector<int>> files = {
      {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {1, 2, 7, 3, 4, 5, 6}, {1, 3, 5}, {2, 1, 4, 3, 6, 5}, {1, 2, 3, 4, 5, 6},
  };
  for (const auto &file : files) {
    std::string text = "[general]\n";
    for (int i : file) text += phone(i);
    load(text);
    EXPECT_EQ(phone_user_count(), static_cast<int>(file.size()));
    EXPECT_EQ(phone_line_count(), static_cast<int>(file.size()));
    for (int i : file) {
      auto p = user(("P" + std::to_string(i)).c_str());
      ASSERT_TRUE(p) << i;
      EXPECT_STREQ(p->name, ("p" + std::to_string(i)).c_str());
      EXPECT_STREQ(p->pin, std::to_string(i).c_str());
      EXPECT_STREQ(p->lines[0].name, std::to_string(100 + i).c_str());
      EXPECT_EQ(line_field(std::to_string(100 + i).c_str(), &phone_line::first_name), "F" + std::to_string(i));
      EXPECT_TRUE(has_hint("default", std::to_string(100 + i))) << i;
    }
  }
}

// A phone or line unlinked between runs is not taken for the one of its name by the next runs:
// each makes a new one and links it.
TEST_F(ConfigRun, ObjectsUnlinkedBetweenRunsAreMadeAgain) {
  const std::string text = "[p1]\ntype=phone\nline=101\n[p2]\ntype=phone\nline=102\n";
  load(text);
  load(text);
  {
    auto p = user("p1");
    ASSERT_TRUE(p);
    phone_user_unlink(p.get());
    auto l = line("102");
    ASSERT_TRUE(l);
    phone_line_unlink(l.get());
  }
  EXPECT_FALSE(user("p1"));
  EXPECT_FALSE(line("102"));
  for (int run = 0; run < 2; ++run) {
    load(text);
    EXPECT_TRUE(user("p1")) << run;
    EXPECT_TRUE(user("p2")) << run;
    EXPECT_TRUE(line("101")) << run;
    EXPECT_TRUE(line("102")) << run;
    EXPECT_EQ(phone_user_count(), 2) << run;
    EXPECT_EQ(phone_line_count(), 2) << run;
  }
}

TEST_F(ConfigRun, LineListedOnlyByAPhoneStaysOnEveryRun) {
  load("[p]\ntype=phone\nline=9001\n");
  for (int run = 0; run < 3; ++run) {
    // There is no section for 9001, so the phone's line option has to confirm the line on every
    // run, not just on the run that creates it.
    load("[p]\ntype=phone\nline=9001\n");
    EXPECT_TRUE(line("9001")) << "run " << run;
    EXPECT_TRUE(has_hint("default", "9001")) << "run " << run;
  }
}

// The module's file gone: the copy that loaded last stays in use, so the host's files still apply
// to its phones and lines; with no copy at all, nothing is configured. Either way the log says so.
TEST_F(ConfigRun, MissingModuleFileKeepsTheCopyThatLoadedLast) {
  const std::string path = host.config_dir() + "/" + PHONE_CONFIG_FILE;
  ASSERT_EQ(phone_users_init(PHONE_CONFIG_FILE), 0);
  loaded = true;
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING,
                              "Cannot use res_moravi_phone.conf: no phones or lines are configured from it\n"),
            1u);
  hook(sip_config_hook_cb, "sip.conf", "[general]\n[6001]\ncontext=sales\n");
  EXPECT_EQ(phone_user_count(), 0);

  load(PHONES);
  ::unlink(path.c_str());
  cvtest::log_clear();
  phone_user_load_config(PHONE_CONFIG_FILE);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING,
                              "Cannot use res_moravi_phone.conf: phones and lines keep the configuration last loaded "
                              "from it\n"),
            1u);
  hook(sip_config_hook_cb, "sip.conf", "[general]\n[6001]\ncontext=sales\n");
  EXPECT_TRUE(user("bob"));
  EXPECT_EQ(line_field("6002", &phone_line::callerid), "\"Bob\" <6002>");
  EXPECT_EQ(line_field("6001", &phone_line::context), "sales");
  EXPECT_TRUE(has_hint("sales", "6001"));
  EXPECT_FALSE(cvtest::find_priority("default", "auto_hint_6001", -1, nullptr));
}

TEST_F(ConfigRun, UsersConfViews) {
  load("[p]\ntype=phone\nline=a\nline=b\nline=c\n");
  // The [general] values are defaults for the other sections: a sets neither option and inherits
  // yes, b overrides both with no, and c repeats yes for itself.
  const char *general_yes =
      "[general]\nhasvoicemail=yes\nhassip=yes\n[a]\n[b]\nhasvoicemail=no\nhassip=no\n"
      "callerid=b\n[c]\nhasvoicemail=yes\nhassip=yes\ncallerid=c\n";
  // userscontext supplies the part after the @ for mailboxes that come from users.conf, as in
  // a@office.
  hook(voicemail_config_hook_cb, "voicemail.conf", "[general]\nuserscontext=office\n");
  hook(users_voicemail_config_hook_cb, "users.conf", general_yes);
  hook(users_sip_config_hook_cb, "users.conf", std::string(general_yes) + "[a]\ncallerid=a\n");
  EXPECT_EQ(line_field("a", &phone_line::mailbox), "a@office");
  EXPECT_EQ(line_field("b", &phone_line::mailbox), "");
  EXPECT_EQ(line_field("c", &phone_line::mailbox), "c@office");
  // b does have a callerid in its section, but hassip=no keeps the whole section from being
  // applied.
  EXPECT_EQ(line_field("b", &phone_line::callerid), "");
  EXPECT_EQ(line_field("c", &phone_line::callerid), "c");

  const char *general_no =
      "[general]\n[a]\n[b]\nhasvoicemail=no\nhassip=no\ncallerid=b\n[c]\nhasvoicemail=yes\n"
      "hassip=yes\ncallerid=c\n";
  hook(users_voicemail_config_hook_cb, "users.conf", general_no);
  hook(users_sip_config_hook_cb, "users.conf", general_no);
  // Without a default in [general], a counts as having no voicemail. Its earlier a@office must
  // disappear as well, so a run may not build on the values of the one before.
  EXPECT_EQ(line_field("a", &phone_line::mailbox), "");
  EXPECT_EQ(line_field("c", &phone_line::mailbox), "c@office");
  EXPECT_EQ(line_field("b", &phone_line::callerid), "");
  EXPECT_EQ(line_field("c", &phone_line::callerid), "c");
}

TEST_F(ConfigRun, SectionsThatNameNoLineCreateNone) {
  load("[p]\ntype=phone\nline=6001\n[7777]\ntype=line\ncallerid=x\n");
  hook(sip_config_hook_cb, "sip.conf", "[general]\n[6009]\nsecret=x\n");
  EXPECT_FALSE(line("6009"));
  EXPECT_FALSE(line("7777"));
  EXPECT_EQ(phone_line_count(), 1);
}

TEST_F(ConfigRun, WarningsNameKeyAndLine) {
  load("[general]\n[p]\ntype=phone\nsecret=x\nntp_resync=soon\nline=\n[q]\nfoo=bar\n[r]\ntype=desk\n");
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Invalid option 'secret' at line 4 is not supported by phone module.\n"),
            1u);
  EXPECT_EQ(
      cvtest::log_count(CVN_LOG_WARNING, "Invalid option 'ntp_resync' at line 5 is not supported by phone module.\n"),
      1u);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Invalid option 'line' at line 6 is not supported by phone module.\n"),
            1u);
  // The exact counts matter: one run reports the section without a type twice and the section with
  // an unknown type once.
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "No type set for q\n"), 2u);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Unknown type \"desk\" for entry \"r\"\n"), 1u);
}

// Which runs change a phone's line list (and so reconfigure it).
TEST_F(ConfigRun, WhichRunsMarkAPhoneChanged) {
  // Slots are compared by position, name and external flag, with letter case counting, so abc to
  // ABC is a change. Options outside the slots, such as pin and full_name, are not.
  struct {
    const char *before;
    const char *after;
    bool changed;
  } cases[] = {
      {"line=1\nline=2\n", "line=1\nline=2\n", false},
      {"line=1\nline=2\n", "line=2\nline=1\n", true},
      {"line=1\n", "external_line=1\n", true},
      {"line=abc\n", "line=ABC\n", true},
      {"line=1\n", "line=1\nline=2\n", true},
      {"line=1\nline=2\n", "line=1\n", true},
      {"line=1\npin=1\n", "line=1\npin=2\nfull_name=x\n", false},
      {"", "", false},
  };
  load("[general]\n");
  for (const auto &c : cases) {
    const std::string before = std::string("[p]\ntype=phone\n") + c.before;
    const std::string after = std::string("[p]\ntype=phone\n") + c.after;
    load(before);
    // The second text goes to a separate file and is applied with build_user alone, so the flag
    // can be read before the rest of a run has taken place.
    host.write_config("case.conf", after);
    cvn_config *cfg = cvn_config_load2("case.conf", "test", 0);
    ASSERT_NE(cfg, nullptr);
    {
      // Calling build_user directly leaves it to the test to hold the configuration lock.
      phone_scoped_lock guard(&users_cfg_lock);
      auto p = user("p");
      ASSERT_TRUE(p);
      // Cleared so that a flag left over from loading the first text cannot pass for the result of
      // this call.
      p->flags = 0;
      build_user(cvn_category_browse(cfg, nullptr), cfg);
      EXPECT_EQ((p->flags & USER_FLAG_CHANGED) != 0, c.changed) << c.before << " -> " << c.after;
    }
    cvn_config_destroy(cfg);
  }
}

TEST_F(ConfigRun, NewPhoneWithLinesIsChanged) {
  load("[general]\n");
  // Both phones are new, but m goes from no lines to no lines, so being new does not by itself
  // count as a change.
  host.write_config("case.conf", "[n]\ntype=phone\nline=1\n[m]\ntype=phone\n");
  cvn_config *cfg = cvn_config_load2("case.conf", "test", 0);
  ASSERT_NE(cfg, nullptr);
  {
    phone_scoped_lock guard(&users_cfg_lock);
    // Browsing starts from nullptr and goes on from the category it returned last.
    for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) build_user(cat, cfg);
  }
  EXPECT_TRUE(user("n")->flags & USER_FLAG_CHANGED);
  EXPECT_FALSE(user("m")->flags & USER_FLAG_CHANGED);
  cvn_config_destroy(cfg);
}

TEST_F(ConfigRun, HookHandedItsOwnCopyAgainKeepsIt) {
  load(PHONES);
  // The hook keeps the configuration it is given for later runs, which is why this test does not
  // destroy it. If the second call freed the kept copy before storing the same pointer, the load
  // below would read freed memory.
  host.write_config("sip.conf", SIP);
  cvn_config *cfg = cvn_config_load2("sip.conf", "test", 0);
  ASSERT_NE(cfg, nullptr);
  sip_config_hook_cb(cfg);
  sip_config_hook_cb(cfg);  // the same copy: still kept, still usable
  load(PHONES);
  EXPECT_EQ(line_field("6001", &phone_line::secret), "a");
}

TEST_F(ConfigRun, RemovedContactsGo) {
  load("[p]\ntype=phone\ncontact=http://a/1\ncontact=http://a/2\n");
  EXPECT_STREQ(user("p")->contact_tail->url, "http://a/2");
  load("[p]\ntype=phone\n");
  EXPECT_EQ(user("p")->contact_head, nullptr);
  // The tail must be cleared along with the head, or the next contact would be appended to a node
  // that is gone.
  EXPECT_EQ(user("p")->contact_tail, nullptr);
}

// The contact list of every run is exactly that run's section, however the one before it ran.
TEST_F(ConfigRun, ContactListFollowsEachRun) {
  // The list shrinks from three to one and to none, then grows to two, so both leftovers and a
  // stale tail would show.
  const std::vector<std::vector<std::string>> runs = {
      {"http://a/1", "http://a/2", "http://a/3"}, {"http://b/1"}, {}, {"http://c/1", "http://c/2"}, {"x"}};
  for (const auto &urls : runs) {
    std::string text = "[p]\ntype=phone\n";
    for (const auto &u : urls) text += "contact=" + u + "\n";
    load(text);
    auto p = user("p");
    ASSERT_TRUE(p);
    std::vector<std::string> got;
    const phone_contact *last = nullptr;
    for (const phone_contact *c = p->contact_head; c; c = c->next) {
      got.push_back(c->url);
      last = c;
    }
    EXPECT_EQ(got, urls);
    // For a section without contacts last is still null, so this line also checks that an empty
    // list has no tail.
    EXPECT_EQ(p->contact_tail, last);
  }
}

}  // namespace
