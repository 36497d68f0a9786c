// The host database: put, get, delete and trees, with keys and values SQL would trip on, kept
// across a reopen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "corvane/db.h"
#include "corvane/logger.h"
#include "corvane_testing.h"
#include "msg_test_util.h"

namespace {

class Db : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, cvtest::db_open(dir.path + "/corvane.sqlite3")); }
  void TearDown() override { cvtest::db_close(); }
  host_msg_test::temp_dir dir;
};

TEST_F(Db, PutGetDelWithAwkwardKeys) {
  const char *keys[] = {"plain", "it's", "a;b", "x'); DROP TABLE cvn_db;--", "\"q\"", "sp ace"};
  for (const char *k : keys) ASSERT_EQ(0, cvn_db_put("Fam", k, (std::string("v=") + k + ";data=1").c_str())) << k;
  char buf[128];
  for (const char *k : keys) {
    ASSERT_EQ(0, cvn_db_get("Fam", k, buf, sizeof(buf))) << k;
    EXPECT_EQ(std::string("v=") + k + ";data=1", buf);
  }
  EXPECT_EQ(0, cvn_db_put("Fam", "plain", "replaced"));
  ASSERT_EQ(0, cvn_db_get("Fam", "plain", buf, 5));
  EXPECT_STREQ("repl", buf);  // cut to the buffer
  EXPECT_EQ(0, cvn_db_del("Fam", "a;b"));
  EXPECT_EQ(-1, cvn_db_del("Fam", "a;b"));
  EXPECT_EQ(-1, cvn_db_get("Fam", "a;b", buf, sizeof(buf)));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(5u, cvtest::db_entries("Fam").size());
}

// In a directory anyone may read, under a umask that masks nothing, the database and the files
// SQLite makes beside it are the owner's alone; so is a database an earlier run left wider.
TEST(DbFiles, AreReadableByTheOwnerOnly) {
  host_msg_test::temp_dir dir;
  ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
  const std::string path = dir.path + "/corvane.sqlite3";
  std::ofstream(path + "-old") << "";
  const mode_t old_mask = umask(0);
  for (const std::string &db : {path, path + "-old"}) {
    if (db != path) {
      ASSERT_EQ(0, chmod(db.c_str(), 0644));
    }
    ASSERT_EQ(0, cvtest::db_open(db));
    ASSERT_EQ(0, cvn_db_put("Fam", "key", "value"));  // the journal files exist from here
    for (const char *suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(0, stat((db + suffix).c_str(), &st)) << db << suffix;
      EXPECT_EQ(0600u, st.st_mode & 0777) << db << suffix;
    }
    cvtest::db_close();
  }
  umask(old_mask);
}

// A database that cannot grow (a full disk: here the file size limit) fails every write; the
// streak is logged once when it begins and once when writes work again.
TEST_F(Db, AFailureStreakIsLoggedOnceAndItsEndOnce) {
  ASSERT_EQ(0, cvn_db_put("Fam", "before", "v"));
  cvtest::log_clear();
  signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit full = old_limit;
  full.rlim_cur = 0;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &full));
  int failed = 0;
  for (int i = 0; i < 2000; ++i)
    if (cvn_db_put("Fam", ("k" + std::to_string(i)).c_str(), std::string(512, 'x').c_str()) != 0) ++failed;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
  printf("%d of 2000 writes failed, %zu lines logged\n", failed, cvtest::log_entries().size());
  ASSERT_GT(failed, 0);
  EXPECT_EQ(1u, cvtest::log_find_containing(CVN_LOG_WARNING, "Unable to store database key /Fam/k").size());
  EXPECT_EQ(1u, cvtest::log_entries().size());
  ASSERT_EQ(0, cvn_db_put("Fam", "after", "v"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_NOTICE,
                                  "Database writes work again after " + std::to_string(failed) + " failed writes.\n"));
  ASSERT_EQ(0, cvn_db_put("Fam", "later", "v"));
  EXPECT_EQ(2u, cvtest::log_entries().size());
}

TEST_F(Db, TreeMatchesWholeSegments) {
  cvn_db_put("Sess", "id1", "a");
  cvn_db_put("Sess", "id2", "b");
  cvn_db_put("Sess", "sub/k", "c");
  cvn_db_put("SessX", "id3", "d");
  cvn_db_put("Ses", "id4", "e");
  struct cvn_db_entry *tree = cvn_db_gettree("Sess", nullptr);
  std::vector<std::pair<std::string, std::string>> got;
  for (cvn_db_entry *e = tree; e; e = e->next) got.emplace_back(e->key, e->data);
  cvn_db_freetree(tree);
  std::vector<std::pair<std::string, std::string>> want = {
      {"/Sess/id1", "a"}, {"/Sess/id2", "b"}, {"/Sess/sub/k", "c"}};
  EXPECT_EQ(want, got);
  tree = cvn_db_gettree("Sess", "sub");
  ASSERT_NE(nullptr, tree);
  EXPECT_STREQ("/Sess/sub/k", tree->key);
  EXPECT_EQ(nullptr, tree->next);
  cvn_db_freetree(tree);
  EXPECT_EQ(nullptr, cvn_db_gettree("Nothing", nullptr));
  EXPECT_EQ(3, cvn_db_deltree("Sess", nullptr));
  EXPECT_EQ(2u, cvtest::db_entries().size());
}

TEST_F(Db, WritesSurviveReopen) {
  ASSERT_EQ(0, cvn_db_put("Users", "phone1", "last_mac=00AA;last_uri=sip:x"));
  cvtest::db_close();
  char buf[64];
  EXPECT_EQ(-1, cvn_db_get("Users", "phone1", buf, sizeof(buf)));  // closed
  ASSERT_EQ(0, cvtest::db_open(dir.path + "/corvane.sqlite3"));
  ASSERT_EQ(0, cvn_db_get("Users", "phone1", buf, sizeof(buf)));
  EXPECT_STREQ("last_mac=00AA;last_uri=sip:x", buf);
}

}  // namespace
