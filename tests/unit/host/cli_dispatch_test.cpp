// The CLI registry and dispatcher: longest-prefix matching, usage, unknown commands, completion,
// and the guarantee that unregistering waits for a running handler.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane/cli.h"
#include "corvane_testing.h"

namespace {

// Prints which entry ran and every word it was given.
char *print_call(const char *tag, cvn_cli_args *a) {
  // Words are joined with a comma before each one but the first, so "tst show x y" prints as
  // "argc=4 [tst,show,x,y]". A quoted word that holds a space still shows as one item.
  std::string words;
  for (int i = 0; i < a->argc; ++i) words += std::string(i ? "," : "") + a->argv[i];
  cvn_cli(a->fd, "%s argc=%d [%s]\n", tag, a->argc, words.c_str());
  return CLI_SUCCESS;
}

// Handlers here answer CLI_INIT by filling in the command and usage and returning null, and
// CLI_HANDLER by running. Other requests get null, so completion finds no argument words from this
// entry.
char *handle_show(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = "tst show";
    e->usage = "Usage: tst show\n";
    return nullptr;
  }
  return cmd == CLI_HANDLER ? print_call("show", a) : nullptr;
}

// Its command extends that of handle_show by one word, so a line can match both entries and the
// longer one has to win.
char *handle_show_more(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = "tst show more";
    e->usage = "Usage: tst show more\n";
    return nullptr;
  }
  return cmd == CLI_HANDLER ? print_call("more", a) : nullptr;
}

// Returns CLI_SHOWUSAGE instead of printing, which leaves it to the dispatcher to print the usage
// text set at CLI_INIT. The run then ends with status 1.
char *handle_usage(cvn_cli_entry *e, int cmd, cvn_cli_args *) {
  if (cmd == CLI_INIT) {
    e->command = "tst usage";
    e->usage = "Usage: tst usage <thing>\n       Always asks for its usage.\n";
    return nullptr;
  }
  return cmd == CLI_HANDLER ? CLI_SHOWUSAGE : nullptr;
}

// Offers the words of a fixed list that start with the partial third word.
char *handle_gen(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  static const char *const choices[] = {"alpha", "alps", "beta"};
  if (cmd == CLI_INIT) {
    e->command = "tst gen";
    e->usage = "Usage: tst gen <name>\n";
    return nullptr;
  }
  if (cmd == CLI_GENERATE) {
    // Positions count from zero: "tst" is 0, "gen" is 1, so 2 is the first argument. Later
    // arguments get no offers.
    if (a->pos != 2) return nullptr;
    // Counts matching words only, because the && below skips the increment for words that do not
    // start with the typed part. For "al", n=0 gives "alpha", n=1 gives "alps" and n=2 falls
    // through to null, which ends the list.
    int seen = 0;
    for (const char *c : choices)
      if (std::string(c).rfind(a->word, 0) == 0 && seen++ == a->n) return strdup(c);
    return nullptr;
  }
  return print_call("gen", a);
}

// Each test starts with the same four entries registered and takes them out again afterwards. A
// test that unregisters one of them must put it back before it ends.
class CliDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, cvn_cli_register_multiple(entries_, 4)); }
  void TearDown() override { cvn_cli_unregister_multiple(entries_, 4); }

  // The second and third entries have a null and an empty summary on purpose. Registration then
  // uses the command text as the summary, which RegistrationFillsSummaryAndRefusesDuplicates
  // checks.
  cvn_cli_entry entries_[4] = {
      CVN_CLI_DEFINE(handle_show, "Show a test thing"),
      CVN_CLI_DEFINE(handle_show_more, nullptr),
      CVN_CLI_DEFINE(handle_usage, ""),
      CVN_CLI_DEFINE(handle_gen, "Generate"),
  };
};

// Matching ignores case and extra blanks but needs whole words: "tst show mor" does not reach "tst
// show more" and runs "tst show" with "mor" as an argument. The handler gets the words as typed,
// so "TST Show" keeps its capitals.
TEST_F(CliDispatch, LongestPrefixGetsEveryTypedWord) {
  struct {
    const char *line;
    const char *output;
  } cases[] = {
      {"tst show", "show argc=2 [tst,show]\n"},           {"tst show x y", "show argc=4 [tst,show,x,y]\n"},
      {"tst show more", "more argc=3 [tst,show,more]\n"}, {"tst show more z", "more argc=4 [tst,show,more,z]\n"},
      {"tst show mor", "show argc=3 [tst,show,mor]\n"},   {"  tst \t show   ", "show argc=2 [tst,show]\n"},
      {"TST Show", "show argc=2 [TST,Show]\n"},           {"tst show \"a b\" c", "show argc=4 [tst,show,a b,c]\n"},
  };
  for (const auto &c : cases) {
    cvtest::cli_result r = cvtest::cli_run(c.line);
    EXPECT_EQ(0, r.status) << c.line;
    EXPECT_EQ(c.output, r.output) << c.line;
  }
}

TEST_F(CliDispatch, ShowUsagePrintsTheEntrysUsage) {
  cvtest::cli_result r = cvtest::cli_run("tst usage");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Usage: tst usage <thing>\n       Always asks for its usage.\n", r.output);
}

// "tst" alone begins several commands but is none itself, and "show tst" has known words in the
// wrong order. Both are reported as unknown, with the outer blanks dropped from the quoted text.
TEST_F(CliDispatch, UnknownCommandsAreNamed) {
  struct {
    const char *line;
    std::string typed;  // the line as the message quotes it
  } cases[] = {{"nope x", "nope x"}, {"tst", "tst"}, {"tsts show", "tsts show"}, {"  show tst ", "show tst"}};
  for (const auto &[line, typed] : cases) {
    cvtest::cli_result r = cvtest::cli_run(line);
    EXPECT_EQ(-1, r.status) << line;
    EXPECT_EQ("No such command '" + typed + "' (type 'core show help " + typed + "' for other possible commands)\n",
              r.output);
  }
}

TEST_F(CliDispatch, BlankLineDoesNothing) {
  for (const char *line : {"", "   ", "\t\n"}) {
    cvtest::cli_result r = cvtest::cli_run(line);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.output);
  }
}

TEST_F(CliDispatch, RegistrationFillsSummaryAndRefusesDuplicates) {
  EXPECT_EQ("tst show more", cvtest::cli_summary("tst show more"));
  EXPECT_EQ("tst usage", cvtest::cli_summary("tst usage"));
  EXPECT_EQ("Show a test thing", cvtest::cli_summary("tst show"));

  EXPECT_EQ(-1, cvn_cli_register(&entries_[0]));  // already registered
  // A second entry with the same command text is refused although it is a different object.
  // Unregistering it fails too, as it never got in, and the entry that owns the command stays.
  cvn_cli_entry same_command = CVN_CLI_DEFINE(handle_show, "another");
  EXPECT_EQ(-1, cvn_cli_register(&same_command));
  EXPECT_EQ(-1, cvn_cli_unregister(&same_command));

  // With the longer entry gone, the same line falls back to "tst show" and "more" becomes a plain
  // argument.
  ASSERT_EQ(0, cvn_cli_unregister(&entries_[1]));
  EXPECT_EQ("show argc=3 [tst,show,more]\n", cvtest::cli("tst show more"));
  // Puts the entry back both to see it win again and because TearDown unregisters all four.
  ASSERT_EQ(0, cvn_cli_register(&entries_[1]));
  EXPECT_EQ("more argc=3 [tst,show,more]\n", cvtest::cli("tst show more"));
}

// A trailing blank starts a new, empty word, so "tst " asks for what may follow while "ts" asks to
// finish the word itself. Command words come in alphabetical order, not in the order of
// registration.
TEST_F(CliDispatch, CompletionOffersCommandWordsThenGeneratedOnes) {
  using v = std::vector<std::string>;
  struct {
    const char *line;
    v offers;
  } cases[] = {
      {"ts", v{"tst"}},
      {"tst ", v{"gen", "show", "usage"}},
      {"tst sh", v{"show"}},
      {"tst show ", v{"more"}},
      {"tst show more ", v{}},
      {"tst gen ", v{"alpha", "alps", "beta"}},
      {"tst gen al", v{"alpha", "alps"}},
      {"tst gen x", v{}},
      {"nope ", v{}},
  };
  for (const auto &c : cases) EXPECT_EQ(c.offers, cvtest::cli_complete(c.line)) << c.line;
}

// A handler that blocks until told to return, so the test can unregister its entry meanwhile.
std::atomic<bool> blocker_running{false};
// The test thread sets this to let the handler go. Both flags are atomic because the handler runs
// on another thread than the test.
std::atomic<bool> blocker_release{false};

char *handle_blocker(cvn_cli_entry *e, int cmd, cvn_cli_args *) {
  if (cmd == CLI_INIT) {
    e->command = "tst block";
    return nullptr;
  }
  // Only a real run may block. Any other request has to return at once or its caller would hang.
  if (cmd != CLI_HANDLER) return nullptr;
  blocker_running = true;
  while (!blocker_release) std::this_thread::yield();
  return CLI_SUCCESS;
}

// The condition is tested before the deadline, so one that already holds succeeds whatever the
// limit. The steady clock keeps changes of the system time from stretching or cutting the wait.
bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(CliConcurrency, UnregisterWaitsForTheRunningHandler) {
  cvn_cli_entry blocker = CVN_CLI_DEFINE(handle_blocker, "");
  ASSERT_EQ(0, cvn_cli_register(&blocker));
  blocker_running = false;
  blocker_release = false;
  std::thread runner([] { cvtest::cli("tst block"); });
  // The handler must be inside its loop before the removal starts. Otherwise the entry could be
  // removed before it ever ran, and there would be nothing to wait for.
  ASSERT_TRUE(poll_until([] { return blocker_running.load(); }, std::chrono::seconds(10)));

  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    cvn_cli_unregister(&blocker);
    unregistered = true;
  });
  // While the handler runs the unregistration must not finish.
  EXPECT_FALSE(poll_until([&] { return unregistered.load(); }, std::chrono::milliseconds(200)));
  // Letting the handler return ends the runner, and only then can the unregistration finish and
  // the remover be joined.
  blocker_release = true;
  runner.join();
  remover.join();
  EXPECT_TRUE(unregistered);
  EXPECT_EQ(-1, cvtest::cli_run("tst block").status);
}

// Four threads run and complete commands while the main thread adds and removes other entries 200
// times. The stable entry has to answer correctly throughout.
TEST(CliConcurrency, DispatchWhileOthersRegister) {
  std::atomic<bool> stop{false};
  cvn_cli_entry stable = CVN_CLI_DEFINE(handle_show, "");
  ASSERT_EQ(0, cvn_cli_register(&stable));
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i)
    runners.emplace_back([&] {
      while (!stop) {
        EXPECT_EQ("show argc=2 [tst,show]\n", cvtest::cli("tst show"));
        // The offers are not compared, since "usage" and "gen" come and go while this runs.
        cvtest::cli_complete("tst ");
      }
    });
  for (int i = 0; i < 200; ++i) {
    // These entries live for one pass of the loop, so they must be unregistered before the pass
    // ends.
    cvn_cli_entry churn[2] = {CVN_CLI_DEFINE(handle_usage, ""), CVN_CLI_DEFINE(handle_gen, "")};
    ASSERT_EQ(0, cvn_cli_register_multiple(churn, 2));
    ASSERT_EQ(0, cvn_cli_unregister_multiple(churn, 2));
  }
  // The runners are stopped and joined before the stable entry goes, because each of them expects
  // "tst show" to work until its last call.
  stop = true;
  for (auto &t : runners) t.join();
  cvn_cli_unregister(&stable);
}

}  // namespace
