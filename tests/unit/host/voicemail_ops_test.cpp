// Moving, removing and forwarding stored voicemail messages: numbers in the target folder, sound
// files that follow their records, folders that hold no more than their limit, and calls that
// fail with nothing changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/voicemail.h"
#include "corvane_testing.h"
#include "corvane_testing_vm.h"

namespace {

using list = std::vector<std::string>;

constexpr const char *kVoicemailConf =
    "[default]\n6001 => 1234,Alice\n6002 => 1,Bob,,,maxmsg=3\n\n[office]\n7001 => 1,Office\n";

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VoicemailOps : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_set_echo(false);
    host.write_config("voicemail.conf", kVoicemailConf);
    ASSERT_TRUE(host.start());
    // 6001: INBOX-0 a, INBOX-1 b, INBOX-2 c, Old-0 d.
    for (const char *m : {"INBOX 1 a", "INBOX 2 b", "INBOX 3 c", "Old 4 d"}) deposit("6001", m);
  }
  void TearDown() override {
    cvtest::vm_fail_clear();
    cvtest::log_set_echo(true);
  }
  void deposit(const std::string &box, const std::string &rest) {
    cvtest::cli_result r = cvtest::cli_run("voicemail deposit " + box + " " + rest);
    ASSERT_EQ(0, r.status) << r.output;
  }
  list sounds() const { return cvtest::vm_sound_files(host.data_dir()); }
  // The sound file of message `number` of a folder.
  std::string sound_of(const char *mailbox, const char *folder, unsigned number) {
    std::string path;
    cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create(mailbox, nullptr, folder, 0, 0, 1);
    for (int f = 0; s && f < CVN_VM_FOLDER_COUNT; ++f)
      for (const cvn_vm_msg_snapshot *m = s->folders[f]; m; m = m->next)
        if (m->msg_number == number) path = m->sound_file;
    cvn_vm_mailbox_snapshot_destroy(s);
    return path;
  }
  cvtest::host_fixture host;
};

// Moved messages take the lowest free numbers of the target folder in batch order, keep their
// sound files, and free their numbers in the source folder for later arrivals.
TEST_F(VoicemailOps, MoveNumbersInBatchOrderAndKeepsTheSound) {
  const list files = sounds();
  const int from[] = {2, 0};
  int fresh[] = {-7, -7};
  ASSERT_EQ(0, cvn_vm_msg_move("6001", nullptr, 2, "inbox", from, "OLD", fresh));
  EXPECT_EQ(1, fresh[0]);
  EXPECT_EQ(2, fresh[1]);
  EXPECT_EQ((list{"INBOX-1:b", "Old-0:d", "Old-1:c", "Old-2:a"}), cvtest::vm_messages("6001"));
  EXPECT_EQ(files, sounds());

  const int back[] = {2};
  ASSERT_EQ(0, cvn_vm_msg_move("6001", "default", 1, "Old", back, "INBOX", fresh));
  EXPECT_EQ(0, fresh[0]) << "the lowest number unused in INBOX";
  const int stay[] = {1};
  ASSERT_EQ(0, cvn_vm_msg_move("6001", "", 1, "INBOX", stay, "inbox", fresh));
  EXPECT_EQ(1, fresh[0]) << "a message moved into its own folder keeps its number";
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "Old-0:d", "Old-1:c"}), cvtest::vm_messages("6001@default"));
}

TEST_F(VoicemailOps, RemoveDeletesRecordsAndTheirSounds) {
  const std::string sound_b = sound_of("6001", "INBOX", 1);
  ASSERT_FALSE(sound_b.empty());
  const int gone[] = {1, 0};
  ASSERT_EQ(0, cvn_vm_msg_remove("6001", nullptr, 2, "Inbox", gone));
  EXPECT_EQ((list{"INBOX-2:c", "Old-0:d"}), cvtest::vm_messages("6001"));
  EXPECT_EQ(2u, sounds().size());
  EXPECT_NE(0, access(sound_b.c_str(), F_OK));
}

// A forwarded copy lands in the other mailbox with a sound file of its own; the original stays
// unless the originals are to be deleted.
TEST_F(VoicemailOps, ForwardCopiesWithSoundsOfTheirOwn) {
  deposit("7001@office", "INBOX 1 x");
  int numbers[] = {2, 1};
  ASSERT_EQ(0, cvn_vm_msg_forward("6001", nullptr, "INBOX", "7001", "office", "INBOX", 2, numbers, 0));
  EXPECT_EQ(1, numbers[0]);
  EXPECT_EQ(2, numbers[1]);
  EXPECT_EQ((list{"INBOX-0:x", "INBOX-1:c", "INBOX-2:b"}), cvtest::vm_messages("7001@office"));
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "INBOX-2:c", "Old-0:d"}), cvtest::vm_messages("6001"));
  EXPECT_EQ(7u, sounds().size());
  cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create("7001", "office", "INBOX", 0, 0, 1);
  ASSERT_TRUE(s);
  const cvn_vm_msg_snapshot *c = s->folders[0]->next;  // INBOX-1, the copy of c
  EXPECT_NE(sound_of("6001", "INBOX", 2), c->sound_file);
  EXPECT_EQ(file_bytes(sound_of("6001", "INBOX", 2)), file_bytes(c->sound_file));
  EXPECT_STREQ("3", c->duration);
  const std::string copy_sound = c->sound_file, copy_bytes = file_bytes(copy_sound);
  cvn_vm_mailbox_snapshot_destroy(s);

  int moved[] = {0};
  ASSERT_EQ(0, cvn_vm_msg_forward("6001", "default", "Old", "6002", nullptr, "Work", 1, moved, 1));
  EXPECT_EQ(0, moved[0]);
  EXPECT_EQ((list{"Work-0:d"}), cvtest::vm_messages("6002"));
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "INBOX-2:c"}), cvtest::vm_messages("6001"));
  EXPECT_EQ(7u, sounds().size());

  const int original[] = {2};
  ASSERT_EQ(0, cvn_vm_msg_remove("6001", nullptr, 1, "INBOX", original));
  EXPECT_EQ(copy_bytes, file_bytes(copy_sound)) << "a copy keeps its sound when the original goes";
}

// Every unknown mailbox, folder or number fails the whole call: the store, its files and the
// caller's arrays stay as they were.
TEST_F(VoicemailOps, AnUnknownNameOrNumberChangesNothing) {
  const list before = cvtest::vm_messages("6001");
  const list files = sounds();
  struct op_case {
    const char *what, *mailbox, *context, *folder, *target;
    std::vector<int> numbers;
    bool remove_too;  // remove has no target folder
  } cases[] = {
      {"unknown mailbox", "6009", nullptr, "INBOX", "Old", {0}, true},
      {"mailbox of another context", "6001", "office", "INBOX", "Old", {0}, true},
      {"unknown source folder", "6001", nullptr, "Spam", "Old", {0}, true},
      {"unknown target folder", "6001", nullptr, "INBOX", "Spam", {0}, false},
      {"unknown number after known ones", "6001", nullptr, "INBOX", "Old", {0, 1, 9}, true},
      {"negative number", "6001", nullptr, "INBOX", "Old", {-1}, true},
      {"number of another folder", "6001", nullptr, "Old", "Work", {0, 1}, true},
      {"one message twice", "6001", nullptr, "INBOX", "Old", {1, 0, 1}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = c.numbers.size();
    std::vector<int> in = c.numbers, out(n, -7);
    EXPECT_EQ(-1, cvn_vm_msg_move(c.mailbox, c.context, n, c.folder, in.data(), c.target, out.data()));
    EXPECT_EQ(std::vector<int>(n, -7), out);
    if (c.remove_too) {
      EXPECT_EQ(-1, cvn_vm_msg_remove(c.mailbox, c.context, n, c.folder, in.data()));
    }
    EXPECT_EQ(-1, cvn_vm_msg_forward(c.mailbox, c.context, c.folder, "6002", nullptr, c.target, n, in.data(), 1));
    EXPECT_EQ(c.numbers, in);
    EXPECT_EQ(before, cvtest::vm_messages("6001"));
    EXPECT_EQ(list{}, cvtest::vm_messages("6002"));
    EXPECT_EQ(files, sounds());
  }
  int one[] = {0};
  EXPECT_EQ(-1, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6009", nullptr, "INBOX", 1, one, 0));
  EXPECT_EQ(-1, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "Spam", 1, one, 0));
}

// A forward takes the lowest free numbers of the target folder, gaps first, and fails whole when
// the folder would hold more than its limit; a move is not held to the limit.
TEST_F(VoicemailOps, ForwardFillsGapsAndStopsAtTheLimit) {
  for (const char *m : {"INBOX 1 x", "INBOX 1 y", "INBOX 1 z", "INBOX 1 w"}) deposit("7001@office", m);
  const int gaps[] = {0, 2};
  ASSERT_EQ(0, cvn_vm_msg_remove("7001", "office", 2, "INBOX", gaps));
  int numbers[] = {2, 0, 1};
  ASSERT_EQ(0, cvn_vm_msg_forward("6001", nullptr, "INBOX", "7001", "office", "INBOX", 3, numbers, 0));
  EXPECT_EQ((std::vector<int>{0, 2, 4}), std::vector<int>(numbers, numbers + 3));
  EXPECT_EQ((list{"INBOX-0:c", "INBOX-1:y", "INBOX-2:a", "INBOX-3:w", "INBOX-4:b"}),
            cvtest::vm_messages("7001@office"));

  deposit("6002", "INBOX 1 e");  // 6002 holds at most 3 messages a folder
  const list files = sounds();
  cvtest::log_clear();
  int three[] = {0, 1, 2};
  EXPECT_EQ(-1, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "INBOX", 3, three, 0));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), std::vector<int>(three, three + 3));
  EXPECT_EQ((list{"INBOX-0:e"}), cvtest::vm_messages("6002"));
  EXPECT_EQ(files, sounds()) << "no copy is left behind";
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING,
                                  "Voicemail folder INBOX of 6002@default holds 1 messages; 3 more would pass its "
                                  "limit of 3\n"));
  int two[] = {0, 1};
  ASSERT_EQ(0, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "inbox", 2, two, 0));
  int one[] = {2};
  EXPECT_EQ(-1, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "INBOX", 1, one, 0));
  EXPECT_EQ(0, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "Old", 1, one, 0)) << "another folder";

  int fresh[] = {-7};
  EXPECT_EQ(0, cvn_vm_msg_move("6002", nullptr, 1, "Old", one, "INBOX", fresh));
  EXPECT_EQ(3, fresh[0]);
  EXPECT_EQ((list{"INBOX-0:e", "INBOX-1:a", "INBOX-2:b", "INBOX-3:c"}), cvtest::vm_messages("6002"));
}

// A copy whose sound cannot be written is not recorded: no record is ever left without its file.
TEST_F(VoicemailOps, ForwardWithoutTheSoundRecordsNothing) {
  ASSERT_EQ(0, unlink(sound_of("6001", "INBOX", 1).c_str()));
  const list files = sounds();
  int numbers[] = {0, 1};
  EXPECT_EQ(-1, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "INBOX", 2, numbers, 0));
  EXPECT_EQ(list{}, cvtest::vm_messages("6002"));
  EXPECT_EQ(files, sounds()) << "the copy made before the failure is gone with its record";
}

TEST_F(VoicemailOps, TheNthCallFailsWhenArmed) {
  cvtest::vm_fail_nth(2);
  const int first[] = {0};
  int fresh[1] = {-7};
  EXPECT_EQ(0, cvn_vm_msg_move("6001", nullptr, 1, "INBOX", first, "Work", fresh));
  const int second[] = {1};
  EXPECT_EQ(-1, cvn_vm_msg_remove("6001", nullptr, 1, "INBOX", second));
  int third[] = {2};
  EXPECT_EQ(0, cvn_vm_msg_forward("6001", nullptr, "INBOX", "6002", nullptr, "INBOX", 1, third, 0));
  EXPECT_EQ((list{"INBOX-1:b", "INBOX-2:c", "Old-0:d", "Work-0:a"}), cvtest::vm_messages("6001"));
  EXPECT_EQ((list{"INBOX-0:c"}), cvtest::vm_messages("6002"));
}

}  // namespace
