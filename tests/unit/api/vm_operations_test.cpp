// The voicemail methods that change a mailbox: their answers byte for byte in both formats, and
// what the host's store holds afterwards (read through the host, not through the module).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "corvane/logger.h"
#include "corvane_testing_vm.h"

namespace {

using namespace api_test;
using list = std::vector<std::string>;

constexpr const char *kMove = "kestrelux.users.voicemail.move";
constexpr const char *kRemove = "kestrelux.users.voicemail.remove";
constexpr const char *kForward = "kestrelux.users.voicemail.forward";
constexpr const char *kMarkRead = "kestrelux.users.voicemail.markRead";
constexpr const char *kMarkUnread = "kestrelux.users.voicemail.markUnread";

// The ids go in as they are, without escaping. An empty string in the list yields an id element
// without text, which the refusal tests use on purpose.
std::string xml_ids(const list &ids) {
  std::string s = "<message_ids>";
  for (const std::string &id : ids) s += "<id>" + id + "</id>";
  return s + "</message_ids>";
}

// The default body has a blank before the slash. remove answers without it and passes its own
// body, since the documents are compared byte for byte.
std::string xml_success(const std::string &method, const char *body = "<success />\r\n") {
  return xml_answer(method, body);
}
std::string json_success(const std::string &method) { return json_answer(method, "\"success\" : {}"); }

// alice's mailbox 6001 holds INBOX-0 a, INBOX-1 b, INBOX-2 c and Old-0 d.
class VoicemailOperations : public ApiFixture {
 protected:
  // The base fixture is set up before the deposits are made. The log is cleared last, so that a
  // test counts only what its own requests wrote.
  void SetUp() override {
    ApiFixture::SetUp();
    for (const char *m : {"6001 INBOX 1 a", "6001 INBOX 2 b", "6001 INBOX 3 c", "6001 Old 4 d"}) deposit(m);
    cvtest::log_clear();
  }
  // A failure armed for a call that did not come would stay armed; clearing it keeps it from
  // striking a later test.
  void TearDown() override {
    cvtest::vm_fail_clear();
    ApiFixture::TearDown();
  }
  // The document of alice's request, checked to parse in its format.
  std::string xml(const std::string &method, const std::string &params) {
    std::string doc = document_of(call_alice(xml_request(method, params)));
    EXPECT_TRUE(xml_parses(doc)) << doc;
    return doc;
  }
  std::string json(const std::string &method, const std::string &params) {
    std::string doc = document_of(call_alice(json_request(method, params)));
    // An error document is let through without parsing, as the tests that expect one compare its
    // whole text. A success document must parse.
    EXPECT_TRUE(json_parses(doc) || doc.find("\"errors\"") != std::string::npos) << doc;
    return doc;
  }
  // Each entry reads folder, number and message text, as in "INBOX-0:a". The text tells which
  // message is meant after a move has given it a new number.
  static list store() { return cvtest::vm_messages("6001@default"); }
  // The mailbox as SetUp leaves it, against which tests check that a request changed nothing.
  const list initial = {"INBOX-0:a", "INBOX-1:b", "INBOX-2:c", "Old-0:d"};
};

// The request batch (ids of the request's folder, taken from it) comes first, then the OLD batch
// (ids of OLD in any case, taken from "OLD"); every entry names its new and its old place.
TEST_F(VoicemailOperations, MoveListsBothBatchesInXml) {
  // The new numbers follow the batches and not the request: old-0 comes second in the request but
  // becomes Work-2, after both INBOX messages. An old_id is put together from the batch's folder
  // name and the number, so "inbox-2" is answered as "INBOX-2" and "old-0" as "OLD-0".
  EXPECT_EQ(
      "<response method=\"kestrelux.users.voicemail.move\">\r\n<result>\r\n<messages>\r\n"
      "<message id=\"Work-0\" old_id=\"INBOX-0\" />\r\n"
      "<message id=\"Work-1\" old_id=\"INBOX-2\" />\r\n"
      "<message id=\"Work-2\" old_id=\"OLD-0\" />\r\n"
      "</messages>\r\n</result>\r\n</response>\r\n",
      xml(kMove, "<account_id>6001</account_id><folder_from>INBOX</folder_from><folder_to>Work</folder_to>" +
                     xml_ids({"INBOX-0", "old-0", "inbox-2"})));
  // Message b keeps number 1 although its neighbours 0 and 2 have left: a move does not renumber
  // what stays behind.
  EXPECT_EQ((list{"INBOX-1:b", "Work-0:a", "Work-1:c", "Work-2:d"}), store());
}

TEST_F(VoicemailOperations, MoveHasOneCommaBetweenEntriesAcrossBatchesInJson) {
  // The 7 in the id list is skipped, being no string. The separators are not uniform: entries of
  // the first batch are joined by a comma and a blank, the second batch follows a bare comma, and
  // its entry closes without a blank before the brace.
  EXPECT_EQ(
      "{\"response\" : { \"method\" : \"kestrelux.users.voicemail.move\", \"result\" : { "
      "\"messages\" : { \"message\" : [  { \"id\" : \"Family-0\", \"old_id\" : \"inbox-1\" }, "
      "{ \"id\" : \"Family-1\", \"old_id\" : \"inbox-0\" },{ \"id\" : \"Family-2\", \"old_id\" : \"OLD-0\"}]}}}}",
      json(kMove,
           "{\"account_id\": \"6001\", \"folder_from\": \"inbox\", \"folder_to\": \"Family\", "
           "\"message_ids\": [\"INBOX-1\", 7, \"Old-0\", \"Inbox-0\"]}"));
  EXPECT_EQ((list{"INBOX-2:c", "Family-0:b", "Family-1:a", "Family-2:d"}), store());
  // A list holding nothing but other JSON types leaves both batches empty. That still succeeds,
  // with an empty message array, unlike a list with no elements at all, which is refused with
  // 10011.
  EXPECT_EQ(
      "{\"response\" : { \"method\" : \"kestrelux.users.voicemail.move\", \"result\" : { "
      "\"messages\" : { \"message\" : [ ]}}}}",
      json(kMove,
           "{\"account_id\": \"6001\", \"folder_from\": \"INBOX\", \"folder_to\": \"Old\", "
           "\"message_ids\": [1, null]}"));
  EXPECT_EQ((list{"INBOX-2:c", "Family-0:b", "Family-1:a", "Family-2:d"}), store());
}

TEST_F(VoicemailOperations, RemoveAnswersSuccessWithoutTheBlankInXml) {
  // One request clears from two folders: ids of the named folder form one batch and ids of OLD the
  // other, although the folder parameter names INBOX alone.
  EXPECT_EQ(xml_success(kRemove, "<success/>\r\n"),
            xml(kRemove, "<account_id>6001</account_id><folder>INBOX</folder>" + xml_ids({"INBOX-2", "OLD-0"})));
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b"}), store());
  EXPECT_EQ(json_success(kRemove), json(kRemove,
                                        "{\"account_id\": \"6001\", \"folder\": \"inbox\", "
                                        "\"message_ids\": [\"INBOX-0\", 3]}"));
  EXPECT_EQ((list{"INBOX-1:b"}), store());
  // No usable id remains here, so nothing is removed, and the answer is still success.
  EXPECT_EQ(json_success(kRemove), json(kRemove,
                                        "{\"account_id\": \"6001\", \"folder\": \"INBOX\", "
                                        "\"message_ids\": [4]}"));
  EXPECT_EQ((list{"INBOX-1:b"}), store());
}

// Forwarding copies into the INBOX of another user's line; the messages stay where they were.
TEST_F(VoicemailOperations, ForwardCopiesIntoAnotherLinesMailbox) {
  EXPECT_EQ(xml_success(kForward),
            xml(kForward, "<account_from>6001</account_from><account_to>6002</account_to><folder>Inbox</folder>" +
                              xml_ids({"INBOX-1", "OLD-0"})));
  EXPECT_EQ(initial, store());
  // Both copies land in INBOX, even the one taken from Old, and are numbered in batch order. The
  // forward below continues at INBOX-2.
  EXPECT_EQ((list{"INBOX-0:b", "INBOX-1:d"}), cvtest::vm_messages("6002"));
  EXPECT_EQ(json_success(kForward), json(kForward,
                                         "{\"account_from\": \"6001\", \"account_to\": \"6002\", "
                                         "\"folder\": \"INBOX\", \"message_ids\": [\"INBOX-2\"]}"));
  EXPECT_EQ((list{"INBOX-0:b", "INBOX-1:d", "INBOX-2:c"}), cvtest::vm_messages("6002"));
}

TEST_F(VoicemailOperations, MarkReadAndUnreadMoveBetweenInboxAndOld) {
  // Marking read is a move from INBOX to Old, so b and c become Old-1 and Old-2 behind the message
  // already there. Old-0 is in place and stays. Work-0 belongs to neither folder: it is skipped
  // with a warning and does not spoil the request, whereas remove refuses such an id.
  EXPECT_EQ(xml_success(kMarkRead),
            xml(kMarkRead, "<account_id>6001</account_id>" + xml_ids({"INBOX-1", "Old-0", "Work-0", "inbox-2"})));
  EXPECT_EQ((list{"INBOX-0:a", "Old-0:d", "Old-1:b", "Old-2:c"}), store());
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Attempted to mark read/unread on Work folder\n"));
  EXPECT_EQ(json_success(kMarkUnread),
            json(kMarkUnread, "{\"account_id\": \"6001\", \"message_ids\": [\"OLD-2\", \"INBOX-0\", 9]}"));
  // OLD-2 is message c, and it returns as INBOX-1, the next number after INBOX-0. Its earlier
  // number 2 is not restored.
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:c", "Old-0:d", "Old-1:b"}), store());
}

// Host operations are not undone: the batch that went through stays moved, and the answer is the
// error document alone.
TEST_F(VoicemailOperations, AFailingSecondBatchLeavesTheFirstDone) {
  // The INBOX batch is the first host call and the OLD batch the second, so the failure hits after
  // message a has reached Work.
  cvtest::vm_fail_nth(2);
  EXPECT_EQ(json_error(kMove, 10011),
            json(kMove,
                 "{\"account_id\": \"6001\", \"folder_from\": \"INBOX\", \"folder_to\": \"Work\", "
                 "\"message_ids\": [\"INBOX-0\", \"OLD-0\"]}"));
  EXPECT_EQ((list{"INBOX-1:b", "INBOX-2:c", "Old-0:d", "Work-0:a"}), store());
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Could not move msgs from OLD to Work\n"));
}

// However many ids a request carries, a batch method makes one host call per non-empty batch: a
// failure armed for the third call is met by the next request only.
TEST_F(VoicemailOperations, OneHostCallPerBatch) {
  // The four ids make two batches and so two calls, which leaves the third for the remove below.
  // If forward made a call for each id, its own third call would fail and it would answer with an
  // error.
  cvtest::vm_fail_nth(3);
  EXPECT_EQ(json_success(kForward), json(kForward,
                                         "{\"account_from\": \"6001\", \"account_to\": \"6002\", "
                                         "\"folder\": \"INBOX\", \"message_ids\": [\"INBOX-0\", "
                                         "\"OLD-0\", \"INBOX-1\", \"INBOX-2\"]}"));
  EXPECT_EQ(json_error(kRemove, 10011), json(kRemove,
                                             "{\"account_id\": \"6001\", \"folder\": \"INBOX\", "
                                             "\"message_ids\": [\"INBOX-0\"]}"));
  EXPECT_EQ(initial, store());
  // The OLD message comes last, as INBOX-3, although its id was second in the request: the INBOX
  // batch is copied whole before the OLD batch.
  EXPECT_EQ((list{"INBOX-0:a", "INBOX-1:b", "INBOX-2:c", "INBOX-3:d"}), cvtest::vm_messages("6002"));
}

struct failure_case {
  const char *what;
  int code;
  const char *log;  // the one warning expected, or none
};

TEST_F(VoicemailOperations, HostFailuresAreLoggedAndAnswered10011) {
  // Each request carries a single id, so it has one batch and the first host call is the one that
  // fails. The warnings name the folder of the failing batch, which is OLD in the second remove
  // case although the request says INBOX. The forward warning ends in "6002@" because that line's
  // mailbox has no context.
  struct {
    failure_case c;
    std::string method, request;
  } cases[] = {
      {{"move", 10011, "Could not move msgs from inbox to Work\n"},
       kMove,
       xml_request(kMove, "<account_id>6001</account_id><folder_from>inbox</folder_from><folder_to>Work</folder_to>" +
                              xml_ids({"INBOX-0"}))},
      {{"remove", 10011, "Could not remove msgs from INBOX\n"},
       kRemove,
       xml_request(kRemove, "<account_id>6001</account_id><folder>INBOX</folder>" + xml_ids({"INBOX-0"}))},
      {{"remove OLD", 10011, "Could not remove msgs from OLD\n"},
       kRemove,
       xml_request(kRemove, "<account_id>6001</account_id><folder>INBOX</folder>" + xml_ids({"OLD-0"}))},
      {{"forward", 10011, "Could not forward msgs from 6001@default to 6002@\n"},
       kForward,
       json_request(kForward,
                    "{\"account_from\": \"6001\", \"account_to\": \"6002\", \"folder\": \"INBOX\", "
                    "\"message_ids\": [\"OLD-0\"]}")},
      {{"markRead", 10011, "Could not move msgs from inbox to OLD\n"},
       kMarkRead,
       json_request(kMarkRead, "{\"account_id\": \"6001\", \"message_ids\": [\"inbox-1\"]}")},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.c.what);
    cvtest::log_clear();
    // Armed again for each case, since the request of the case before has used up the failure. The
    // log is cleared for the same reason, so the count of 1 belongs to this case alone.
    cvtest::vm_fail_nth(1);
    const std::string doc = document_of(call_alice(k.request));
    // The first character settles the format: a JSON request begins with a brace, an XML one with
    // an angle bracket.
    const bool is_json = k.request[0] == '{';
    EXPECT_EQ(is_json ? json_error(k.method, k.c.code) : xml_error(k.method, k.c.code), doc);
    EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, k.c.log));
    // Checked in each round, and also what lets the cases share one mailbox: every request starts
    // from the initial messages.
    EXPECT_EQ(initial, store());
  }
}

// Every refusal comes before the first host call: the store stays as it was.
TEST_F(VoicemailOperations, RefusalsChangeNothing) {
  const std::string ids = xml_ids({"INBOX-0"});
  std::string many = "[";
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + "\"INBOX-0\"";
  many += "]";
  struct {
    const char *what;
    std::string method;
    bool json;
    std::string params;
    int code;
  } cases[] = {
      {"another user's line", kMove, false,
       "<account_id>6002</account_id><folder_from>INBOX</folder_from><folder_to>Work</folder_to>" + ids, 27168},
      {"a line without mailbox", kRemove, true,
       "{\"account_id\": \"6003\", \"folder\": \"INBOX\", \"message_ids\": [\"INBOX-0\"]}", 27168},
      {"no target folder", kMove, false, "<account_id>6001</account_id><folder_from>INBOX</folder_from>" + ids, 10011},
      {"a folder given as a number", kRemove, true,
       "{\"account_id\": \"6001\", \"folder\": 1, \"message_ids\": [\"INBOX-0\"]}", 10011},
      {"parameters not an object", kMarkRead, true, "[\"6001\"]", 10011},
      {"an empty id list", kForward, true,
       "{\"account_from\": \"6001\", \"account_to\": \"6002\", \"folder\": \"INBOX\", \"message_ids\": []}", 10011},
      {"an id list that is a string", kMarkUnread, true, "{\"account_id\": \"6001\", \"message_ids\": \"OLD-0\"}",
       10011},
      {"an XML id list without children", kRemove, false,
       "<account_id>6001</account_id><folder>INBOX</folder><message_ids></message_ids>", 10011},
      {"an id without a dash", kRemove, true,
       "{\"account_id\": \"6001\", \"folder\": \"INBOX\", \"message_ids\": [\"INBOX-1\", \"INBOX1\"]}", 10011},
      {"an XML id without text", kMarkRead, false, "<account_id>6001</account_id>" + xml_ids({"INBOX-1", ""}), 10011},
      {"an id of a third folder", kRemove, false,
       "<account_id>6001</account_id><folder>INBOX</folder>" + xml_ids({"INBOX-1", "Work-0"}), 10011},
      {"more than 1000 ids", kRemove, true,
       "{\"account_id\": \"6001\", \"folder\": \"INBOX\", \"message_ids\": " + many + "}", 10011},
      {"an id of a folder the host does not have", kMove, true,
       "{\"account_id\": \"6001\", \"folder_from\": \"INBOX\", \"folder_to\": \"Old\", \"message_ids\": "
       "[\"INBOX-0\", \"Spam-0\"]}",
       10011},
      {"a target line without mailbox", kForward, false,
       "<account_from>6001</account_from><account_to>6003</account_to><folder>INBOX</folder>" + ids, 27168},
      {"a target line that does not exist", kForward, true,
       "{\"account_from\": \"6001\", \"account_to\": \"7777\", \"folder\": \"INBOX\", \"message_ids\": "
       "[\"INBOX-0\"]}",
       27168},
      {"XML parameters without children", kMove, false, "", 10002},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = c.json ? json(c.method, c.params) : xml(c.method, c.params);
    EXPECT_EQ(c.json ? json_error(c.method, c.code) : xml_error(c.method, c.code), doc);
    EXPECT_EQ(initial, store());
    EXPECT_EQ(list{}, cvtest::vm_messages("6002"));
  }
}

// A forward that would fill the target folder past its limit copies nothing and is answered as
// a failed host call.
TEST_F(VoicemailOperations, AForwardBeyondTheTargetsLimitCopiesNothing) {
  host.write_config("voicemail.conf", "[general]\n[default]\n6001 => 1\n6002 => 2,Bob,,,maxmsg=2\n");
  cvtest::cli("reload");
  cvtest::log_clear();
  EXPECT_EQ(json_error(kForward, 10011), json(kForward,
                                              "{\"account_from\": \"6001\", \"account_to\": \"6002\", "
                                              "\"folder\": \"INBOX\", \"message_ids\": [\"INBOX-0\", \"INBOX-1\", "
                                              "\"INBOX-2\"]}"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Could not forward msgs from 6001@default to 6002@\n"));
  EXPECT_EQ(list{}, cvtest::vm_messages("6002"));
  EXPECT_EQ(initial, store());
  EXPECT_EQ(json_success(kForward), json(kForward,
                                         "{\"account_from\": \"6001\", \"account_to\": \"6002\", "
                                         "\"folder\": \"INBOX\", \"message_ids\": [\"INBOX-2\", \"OLD-0\"]}"));
  EXPECT_EQ((list{"INBOX-0:c", "INBOX-1:d"}), cvtest::vm_messages("6002"));
}

// A folder the host does not have is the host's to refuse: the call is made, fails, and is logged
// and answered like any failed host call. markRead and markUnread pass over an id of such a folder
// as over any folder but INBOX and Old.
TEST_F(VoicemailOperations, FoldersTheHostDoesNotHaveFailTheHostCall) {
  struct {
    failure_case c;
    std::string method, request;
  } cases[] = {
      {{"move from", 10011, "Could not move msgs from Spam to Old\n"},
       kMove,
       json_request(kMove,
                    "{\"account_id\": \"6001\", \"folder_from\": \"Spam\", \"folder_to\": \"Old\", "
                    "\"message_ids\": [\"Spam-0\"]}")},
      {{"move to", 10011, "Could not move msgs from INBOX to Trash\n"},
       kMove,
       xml_request(kMove, "<account_id>6001</account_id><folder_from>INBOX</folder_from><folder_to>Trash</folder_to>" +
                              xml_ids({"INBOX-0"}))},
      {{"move OLD to", 10011, "Could not move msgs from OLD to Trash\n"},
       kMove,
       xml_request(kMove, "<account_id>6001</account_id><folder_from>INBOX</folder_from><folder_to>Trash</folder_to>" +
                              xml_ids({"OLD-0"}))},
      {{"remove", 10011, "Could not remove msgs from ../INBOX\n"},
       kRemove,
       xml_request(kRemove, "<account_id>6001</account_id><folder>../INBOX</folder>" + xml_ids({"../INBOX-0"}))},
      {{"forward", 10011, "Could not forward msgs from 6001@default to 6002@\n"},
       kForward,
       json_request(kForward,
                    "{\"account_from\": \"6001\", \"account_to\": \"6002\", \"folder\": \"Spam\", "
                    "\"message_ids\": [\"Spam-1\"]}")},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.c.what);
    cvtest::log_clear();
    const std::string doc = document_of(call_alice(k.request));
    const bool is_json = k.request[0] == '{';
    EXPECT_EQ(is_json ? json_error(k.method, k.c.code) : xml_error(k.method, k.c.code), doc);
    EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, k.c.log));
    EXPECT_EQ(1u, cvtest::log_entries().size());
    EXPECT_EQ(initial, store());
    EXPECT_EQ(list{}, cvtest::vm_messages("6002"));
  }
  EXPECT_EQ(json_success(kMarkRead),
            json(kMarkRead, "{\"account_id\": \"6001\", \"message_ids\": [\"Spam-1\", \"INBOX-0\"]}"));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Attempted to mark read/unread on Spam folder\n"));
  EXPECT_EQ((list{"INBOX-1:b", "INBOX-2:c", "Old-0:d", "Old-1:a"}), store());
  EXPECT_EQ(xml_success(kMarkUnread), xml(kMarkUnread, "<account_id>6001</account_id>" + xml_ids({"Trash-0"})));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Attempted to mark read/unread on Trash folder\n"));
}

// move alone logs the ids it cannot read.
TEST_F(VoicemailOperations, MoveLogsIdsItCannotRead) {
  const std::string head = "<account_id>6001</account_id><folder_from>INBOX</folder_from><folder_to>Work</folder_to>";
  // The two unreadable forms are logged differently: an id without a dash is quoted in its
  // warning, while an id element without text has nothing to quote and gets a warning of its own.
  EXPECT_EQ(xml_error(kMove, 10011), xml(kMove, head + xml_ids({"INBOX0"})));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "ERROR decoding message id INBOX0\n"));
  EXPECT_EQ(xml_error(kMove, 10011), xml(kMove, head + xml_ids({""})));
  EXPECT_EQ(1u, cvtest::log_count(CVN_LOG_WARNING, "Failed to retrieve message id from vm move request\n"));
  // Drops the warnings of the two move requests, so that the empty log below speaks for remove
  // alone.
  cvtest::log_clear();
  EXPECT_EQ(xml_error(kRemove, 10011),
            xml(kRemove, "<account_id>6001</account_id><folder>INBOX</folder>" + xml_ids({"INBOX0"})));
  EXPECT_TRUE(cvtest::log_entries().empty());
}

}  // namespace
