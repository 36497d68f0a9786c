// The voicemail store: mailboxes and their limits from voicemail.conf, messages recorded through
// the CLI, snapshots by folder and order, the listing, records that outlive a restart of the host,
// and the sound files that do not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/logger.h"
#include "corvane/voicemail.h"
#include "corvane_testing.h"
#include "corvane_testing_vm.h"
#include "voicemail_internal.h"

namespace {

// Mailbox 6001 exists only in default and 7001 only in office, which lets the tests tell the
// contexts apart. The last name holds a quote, spaces and dashes, to check that such a name is
// handled as plain text.
constexpr const char *kVoicemailConf =
    "[general]\nformat=wav\n\n[zonemessages]\neastern=America|'vm-received' q\n\n"
    "[default]\n6001 => 1234,Demo User\n\n[office]\n7001 => 1,Office\nx' OR 1 -- => 2,Odd\n";

// Lets unique_ptr release a snapshot through the library's own call, even when a failed assertion
// leaves the test early.
struct snapshot_closer {
  void operator()(cvn_vm_mailbox_snapshot *s) const { cvn_vm_mailbox_snapshot_destroy(s); }
};
using snapshot_ptr = std::unique_ptr<cvn_vm_mailbox_snapshot, snapshot_closer>;

// A failed lookup comes back as an empty pointer, so callers can test the result as a boolean.
snapshot_ptr snapshot(const char *mailbox, const char *context, const char *folder, int descending = 0,
                      int by_date = 0) {
  return snapshot_ptr(cvn_vm_mailbox_snapshot_create(mailbox, context, folder, descending, by_date, 1));
}

// "folder-number:callerid" of every message, list by list.
std::vector<std::string> listed(const cvn_vm_mailbox_snapshot *s) {
  // Folders are walked by index and messages in list order, so comparing the result checks the
  // order as well as the content.
  std::vector<std::string> out;
  for (int f = 0; f < CVN_VM_FOLDER_COUNT; ++f)
    for (const cvn_vm_msg_snapshot *m = s->folders[f]; m; m = m->next)
      out.push_back(std::string(m->folder_name) + "-" + std::to_string(m->msg_number) + ":" + m->callerid);
  return out;
}

// Each test gets a new fixture object and so its own host. The configuration is written before the
// host starts, and the clock is fixed so that message dates are predictable.
class VoicemailStore : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    host.write_config("voicemail.conf", kVoicemailConf);
    ASSERT_TRUE(host.start());
    cvtest::clock_set(1798329600);  // 2026-12-27 00:00:00 UTC
  }
  void TearDown() override { cvtest::clock_restore_real(); }
  // ASSERT_EQ returns from this helper only; the calling test carries on after a failed deposit.
  void deposit(const std::string &args) {
    cvtest::cli_result r = cvtest::cli_run("voicemail deposit " + args);
    ASSERT_EQ(0, r.status) << args << ": " << r.output;
  }
  cvtest::host_fixture host;
};

TEST_F(VoicemailStore, FolderNamesByIndex) {
  // The loop indexes this table up to CVN_VM_FOLDER_COUNT, so a new folder needs its name added
  // here in index order.
  const char *names[] = {"INBOX", "Old",   "Work",  "Family", "Friends", "Cust1",
                         "Cust2", "Cust3", "Cust4", "Cust5",  "Deleted", "Urgent"};
  for (int i = 0; i < CVN_VM_FOLDER_COUNT; ++i) EXPECT_STREQ(names[i], cvn_vm_index_to_foldername(i));
  EXPECT_EQ(nullptr, cvn_vm_index_to_foldername(-1));
  EXPECT_EQ(nullptr, cvn_vm_index_to_foldername(CVN_VM_FOLDER_COUNT));
}

TEST_F(VoicemailStore, NumbersCountPerFolderAndTextsAreKeptAsTyped) {
  EXPECT_EQ("Recorded message 0 in INBOX of 6001@default.\n",
            cvtest::cli("voicemail deposit 6001@default inbox 12 \"Alice Smith\" <1234>"));
  // Without a context the mailbox is taken from default, so this message joins the one deposited
  // for 6001@default.
  deposit("6001 INBOX 3 Bob <77>");
  // Numbering starts again at 0 in each folder, and a length of 0 seconds is accepted.
  deposit("6001@default old 0 1234");
  snapshot_ptr s = snapshot("6001", nullptr, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(3, s->total_msg_num);
  EXPECT_EQ(2, s->folder_msg_num[0]);
  EXPECT_EQ(1, s->folder_msg_num[1]);
  EXPECT_EQ((std::vector<std::string>{"INBOX-0:\"Alice Smith\" <1234>", "INBOX-1:Bob <77>", "Old-0:1234"}),
            listed(s.get()));
  const cvn_vm_msg_snapshot *first = s->folders[0];
  EXPECT_STREQ("2026-12-27 00:00:00", first->origdate);
  EXPECT_STREQ("12", first->duration);
  struct stat st {};
  ASSERT_EQ(0, stat(first->sound_file, &st)) << first->sound_file;
  // A 44-byte header plus 12 seconds of 8000 two-byte samples: 192044 bytes.
  EXPECT_EQ(44 + 12 * 8000 * 2, st.st_size);  // silent 8 kHz 16-bit mono
  // Position 0 means the path starts with the data directory, not merely that it contains it.
  EXPECT_EQ(0u, std::string(first->sound_file).find(host.data_dir()));
}

TEST_F(VoicemailStore, SnapshotsChooseMailboxFolderAndOrder) {
  deposit("7001@office Work 1 first");
  cvtest::clock_advance(60);
  deposit("7001@office Work 1 second");
  // The third message is dated 60 seconds before the first but still gets number 2, so order by
  // number and order by date differ.
  cvtest::clock_advance(-120);
  deposit("7001@office Work 1 earliest");
  deposit("7001@office INBOX 1 inbox");

  EXPECT_FALSE(snapshot("7001", nullptr, nullptr)) << "7001 is a mailbox of office only";
  EXPECT_FALSE(snapshot("9999", "office", nullptr));
  EXPECT_FALSE(snapshot("", "office", nullptr));
  EXPECT_FALSE(snapshot("7001", "office", "Nowhere"));
  // A null or empty folder selects all folders, and names match in any case. Descending reverses
  // the messages within a folder, but INBOX still comes before Work.
  struct {
    const char *folder;
    int descending, by_date;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, 0, 0, {"INBOX-0:inbox", "Work-0:first", "Work-1:second", "Work-2:earliest"}},
      {"", 1, 0, {"INBOX-0:inbox", "Work-2:earliest", "Work-1:second", "Work-0:first"}},
      {"work", 0, 1, {"Work-2:earliest", "Work-0:first", "Work-1:second"}},
      {"WORK", 1, 1, {"Work-1:second", "Work-0:first", "Work-2:earliest"}},
      {"Friends", 0, 0, {}},
  };
  for (const auto &c : cases) {
    snapshot_ptr s = snapshot("7001", "office", c.folder, c.descending, c.by_date);
    // A known folder without messages, such as Friends, gives a snapshot with a total of 0; only
    // an unknown one gives none.
    ASSERT_TRUE(s) << (c.folder ? c.folder : "(all)");
    EXPECT_EQ(c.expected, listed(s.get())) << (c.folder ? c.folder : "(all)") << c.descending << c.by_date;
    EXPECT_EQ(static_cast<int>(c.expected.size()), s->total_msg_num);
  }
}

TEST_F(VoicemailStore, CliRefusesBadInputAndListsMailbox) {
  // The lengths -1 and 3601 lie just outside the accepted range at either end.
  struct {
    const char *line, *output;
  } refused[] = {
      {"voicemail deposit 6002@default INBOX 1 x", "No such mailbox '6002@default'.\n"},
      {"voicemail deposit 6001@default Spam 1 x", "No such folder 'Spam'.\n"},
      {"voicemail deposit 6001@default INBOX -1 x", "Invalid length '-1': a whole number of seconds from 0 to 3600.\n"},
      {"voicemail deposit 6001@default INBOX 3601 x",
       "Invalid length '3601': a whole number of seconds from 0 to 3600.\n"},
      {"voicemail show mailbox 6001@office", "No such mailbox '6001@office'.\n"},
  };
  for (const auto &r : refused) EXPECT_EQ(r.output, cvtest::cli(r.line)) << r.line;
  // The quotes keep the mailbox name, spaces included, together as one CLI argument.
  deposit("\"x' OR 1 --@office\" Urgent 5 \"O'Brien\" <5>");
  snapshot_ptr odd = snapshot("x' OR 1 --", "office", nullptr);
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::vector<std::string>{"Urgent-0:\"O'Brien\" <5>"}, listed(odd.get()));
  // An empty mailbox prints nothing at all, which also shows that the refused deposits above
  // stored no message.
  EXPECT_EQ("", cvtest::cli("voicemail show mailbox 6001@default"));
  deposit("6001 Family 61 \"Carol\" <3>");
  EXPECT_EQ("Family       0  2026-12-27 00:00:00     61  \"Carol\" <3>\n", cvtest::cli("voicemail show mailbox 6001"));
}

TEST_F(VoicemailStore, DepositsAndSnapshotsRunSideBySide) {
  constexpr int kDeposits = 40;
  std::atomic<bool> done{false};
  std::thread writer([this, &done] {
    for (int i = 0; i < kDeposits; ++i) deposit("6001 INBOX 0 w");
    done = true;
  });
  int last = 0;
  while (!done) {
    snapshot_ptr s = snapshot("6001", "default", nullptr);
    if (!s || s->total_msg_num < last) {  // a snapshot never sees a message go away
      ADD_FAILURE() << "snapshot lost messages";
      break;
    }
    last = s->total_msg_num;
  }
  writer.join();
  snapshot_ptr s = snapshot("6001", "default", "INBOX", 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(kDeposits, s->total_msg_num);
  EXPECT_EQ(static_cast<unsigned>(kDeposits - 1), s->folders[0]->msg_number);  // numbers 0 to 39, none twice
}

TEST_F(VoicemailStore, MessagesOutliveARestart) {
  deposit("6001 INBOX 2 kept");
  host.stop();
  ASSERT_TRUE(host.start());
  // The message was deposited without a context and is found under default after the restart, with
  // its number unchanged.
  snapshot_ptr s = snapshot("6001", "default", "INBOX");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::vector<std::string>{"INBOX-0:kept"}, listed(s.get()));
}

// A crash between a sound file's change and its record's commit leaves a file that no record
// names: the store removes every such file when it starts and says how many, and keeps the files
// of its records and whatever else the spool holds.
TEST_F(VoicemailStore, StartRemovesSoundFilesNoRecordNames) {
  deposit("6001 INBOX 1 kept");
  deposit("7001@office Work 2 also kept");
  const std::vector<std::string> kept = cvtest::vm_sound_files(host.data_dir());
  ASSERT_EQ(2u, kept.size());
  host.stop();
  const std::string spool = host.data_dir() + "/voicemail/";
  for (const char *name : {"9001.wav", "9002.wav", "notes.txt", "9003.wav.part"}) std::ofstream(spool + name) << "x";
  cvtest::log_clear();
  ASSERT_TRUE(host.start());
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_NOTICE, "Removed 2 voicemail sound files that no message names\n"));
  std::vector<std::string> expected = kept;
  expected.push_back("9003.wav.part");
  expected.push_back("notes.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, cvtest::vm_sound_files(host.data_dir()));
  EXPECT_EQ((std::vector<std::string>{"INBOX-0:kept"}), cvtest::vm_messages("6001"));
  snapshot_ptr s = snapshot("6001", nullptr, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(0, access(s->folders[0]->sound_file, R_OK));

  host.stop();
  cvtest::log_clear();
  ASSERT_TRUE(host.start());
  for (const cvtest::log_entry &e : cvtest::log_entries())
    EXPECT_EQ(std::string::npos, e.text.find("voicemail sound files")) << "nothing left to remove: " << e.text;
}

// A mailbox's limit a folder: its own `maxmsg` option, else that of [general], else 1000; a value
// that cannot be used is logged with the limit used instead.
TEST_F(VoicemailStore, LimitsComeFromTheMailboxOrGeneral) {
  struct {
    const char *conf;
    std::vector<std::pair<const char *, int>> limits;  // mailbox@context, limit
    std::vector<const char *> warnings;
  } cases[] = {
      {"[general]\nmaxmsg = 3\n[default]\n6001 => 1,A\n6002 => 2,B,,,attach=no|maxmsg=1\n"
       "6003 => 3,C,c@example.com,,maxmsg=0\n6004 => 4,D,,,saycid=yes | MaxMsg = 2 \n6005 => 5,E,maxmsg=1\n",
       {{"6001", 3}, {"6002", 1}, {"6003", 3}, {"6004", 2}, {"6005", 3}},
       {"voicemail.conf: maxmsg '0' of mailbox 6003@default is not a whole number from 1 to 100000; its folders "
        "hold at most 3 messages each\n"}},
      {"[general]\nmaxmsg=lots\n[office]\n7001 => 1,,,,maxmsg=100001\n7002 => 1,,,,maxmsg=100000\n",
       {{"7001@office", 1000}, {"7002@office", 100000}},
       {"voicemail.conf: maxmsg 'lots' of [general] is not a whole number from 1 to 100000; each folder holds at "
        "most 1000 messages\n",
        "voicemail.conf: maxmsg '100001' of mailbox 7001@office is not a whole number from 1 to 100000; its folders "
        "hold at most 1000 messages each\n"}},
      {"[default]\n6001 => 1\n", {{"6001", 1000}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conf);
    host.write_config("voicemail.conf", c.conf);
    cvtest::log_clear();
    cvtest::cli("reload");
    for (const auto &[address, limit] : c.limits) {
      std::string mailbox, context;
      corvane::vm_split_address(address, &mailbox, &context);
      EXPECT_EQ(limit, corvane::vm_mailbox_limit(mailbox, context)) << address;
    }
    std::vector<std::string> warnings;
    for (const cvtest::log_entry &e : cvtest::log_entries())
      if (e.level == CVN_LOG_WARNING) warnings.push_back(e.text);
    EXPECT_EQ(std::vector<std::string>(c.warnings.begin(), c.warnings.end()), warnings);
  }
}

// A deposit into a full folder records nothing and says why; other folders keep their room.
TEST_F(VoicemailStore, ADepositBeyondTheLimitRecordsNothing) {
  host.write_config("voicemail.conf", "[default]\n6001 => 1,A,,,maxmsg=2\n");
  cvtest::cli("reload");
  deposit("6001 INBOX 1 one");
  deposit("6001 INBOX 1 two");
  const std::vector<std::string> files = cvtest::vm_sound_files(host.data_dir());
  cvtest::log_clear();
  EXPECT_EQ("Unable to record the message.\n", cvtest::cli("voicemail deposit 6001 inbox 1 three"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING,
                                  "Voicemail folder INBOX of 6001@default holds 2 messages; 1 more would pass its "
                                  "limit of 2\n"));
  EXPECT_EQ(files, cvtest::vm_sound_files(host.data_dir()));
  deposit("6001 Old 1 elsewhere");
  EXPECT_EQ((std::vector<std::string>{"INBOX-0:one", "INBOX-1:two", "Old-0:elsewhere"}), cvtest::vm_messages("6001"));
}

}  // namespace
