// The phone a token request means, and the phones a token's location replaces, found through the
// indexes: after every change of a table (primary lines, extensions, MAC addresses, locations,
// phones removed and added again, writes outside a run), each answer is the one a walk of every
// phone gives, first phone in walk order first.
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/config.h"
#include "phone_container_walk.h"
#include "phone_ref.h"
#include "phone_tokens.h"
#include "phone_user_config.h"
#include "phone_user_index.h"
#include "phone_user_store.h"
#include "phone_utils.h"
#include "provisioning_fixture.h"
#include "scoped_lock.h"

namespace provisioning_test {
namespace {

// Two names of phones that share a bucket of the container, so that their order is their order
// of linking, and one of another bucket after theirs.
struct bucket_names {
  std::string first, second, later;
};

uint32_t bucket_of(const std::string &name) {
  return static_cast<uint32_t>(phone_name_hash(name.c_str())) % PHONE_CONTAINER_BUCKETS;
}

bucket_names names_sharing_a_bucket() {
  for (int i = 0; i < 1000; ++i) {
    for (int j = i + 1; j < 1000; ++j) {
      const std::string a = "ph" + std::to_string(i), b = "ph" + std::to_string(j);
      if (bucket_of(a) != bucket_of(b)) continue;
      for (int k = 0; k < 1000; ++k) {
        const std::string c = "pk" + std::to_string(k);
        if (bucket_of(c) > bucket_of(a)) return {a, b, c};
      }
    }
  }
  return {};
}

// Every phone, in the order a walk of the container meets them.
std::vector<phone_ref<phone_user>> every_phone() {
  std::vector<phone_ref<phone_user>> all;
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> u = walk.next()) all.push_back(std::move(u));
  return all;
}

bool primary_line_answers_to(phone_user *u, const std::string &username) {
  char slot0[PHONE_NAME_SIZE] = "";
  {
    phone_object_lock lock(u);
    phone_copy_text(slot0, u->lines[0].name, sizeof slot0);
  }
  phone_ref<phone_line> line(phone_line_find(slot0));
  if (!line) return false;
  char cut[PHONE_NAME_SIZE];
  phone_copy_text(cut, username.c_str(), sizeof cut);
  phone_object_lock lock(line.get());
  return !strcasecmp(line->name, cut) || !strcasecmp(line->exten, username.c_str());
}

std::string walk_first_by_line(const std::string &username) {
  for (auto &u : every_phone())
    if (primary_line_answers_to(u.get(), username)) return u->name;
  return "";
}

std::string walk_first_by_mac(const std::string &mac) {
  for (auto &u : every_phone()) {
    phone_object_lock lock(u.get());
    if (!strcasecmp(u->mac, mac.c_str())) return u->name;
  }
  return "";
}

std::vector<std::string> walk_at_uri(const std::string &uri) {
  std::vector<std::string> at;
  for (auto &u : every_phone()) {
    phone_object_lock lock(u.get());
    if (uri == u->last_uri) at.push_back(u->name);
  }
  return at;
}

std::string name_of(phone_user *u) {
  std::string name = u ? u->name : "";
  if (u) phone_user_unref(u);
  return name;
}

std::string for_token(const char *username, const char *mac) {
  char out[PHONE_NAME_SIZE] = "";
  return phone_username_for_token(username, mac, out, sizeof out) ? "" : out;
}

const std::string kLongLine(130, 'L');  // kept as its first 127 characters

class TokenIndex : public Provisioning {
 protected:
  void SetUp() override {
    Provisioning::SetUp();
    n = names_sharing_a_bucket();
    ASSERT_FALSE(n.first.empty());
  }

  // The sections of the three phones (each argument the rest of one phone's section; the first
  // phone's left out when it is null), a phone whose second line is 6001, and `lines`. The phone
  // of the later bucket comes first, so that it is linked before the other two.
  std::string phones(const char *first, const std::string &second, const std::string &later,
                     const std::string &lines = "") const {
    return "[general]\n[" + n.later + "]\ntype=phone\n" + later +
           (first ? "[" + n.first + "]\ntype=phone\n" + first : std::string()) + "[" + n.second + "]\ntype=phone\n" +
           second + "[bob]\ntype=phone\nline=6009\nline=6001\n" + lines;
  }

  // A token for `name` at `uri` in a new session.
  void locate(const std::string &name, const std::string &uri) {
    const std::string session = make_session();
    auto u = user(name.c_str());
    ASSERT_TRUE(u) << name;
    char out[PHONE_TOKEN_SIZE];
    phone_scoped_lock settings(&module_cfg_lock);
    phone_user_config_token_build(u.get(), "02AA", session.c_str(), uri.c_str(), "", out, sizeof out);
  }

  // Every answer the indexes give against the walk's.
  void expect_answers_of_the_walk(const std::string &step) {
    std::vector<std::string> usernames = {"6001", "6002", "6003",    "6004",    "7000", "7001",
                                          "7002", "6009", "PH-LINE", "ph-line", "BOB",  "nobody"};
    usernames.push_back(kLongLine);
    usernames.push_back(kLongLine.substr(0, 127));
    for (const std::string &name : usernames) {
      const std::string walk = walk_first_by_line(name);
      EXPECT_EQ(name_of(phone_user_index_first_by_line(name.c_str())), walk) << step << ": " << name;
      // With no line that answers, the phone of that name.
      EXPECT_EQ(for_token(name.c_str(), nullptr), walk.empty() ? name_of(phone_user_find(name.c_str())) : walk)
          << step << ": " << name;
    }
    for (const std::string mac : {"02AABBCCDD01", "02aabbccdd01", "02AABBCCDD02", "02AABBCCDD03", "nomac"}) {
      const std::string walk = walk_first_by_mac(mac);
      EXPECT_EQ(name_of(phone_user_index_first_by_mac(mac.c_str())), walk) << step << ": " << mac;
      EXPECT_EQ(for_token("", mac.c_str()), walk) << step << ": " << mac;
    }
    for (const std::string uri : {"sip:a@127.0.0.1:5062", "sip:b@127.0.0.1:5064", "sip:A@127.0.0.1:5062"}) {
      std::vector<std::string> indexed;
      for (auto &u : phone_user_index_at_uri(uri.c_str())) indexed.push_back(u->name);
      EXPECT_EQ(indexed, walk_at_uri(uri)) << step << ": " << uri;
    }
  }

  bucket_names n;
};

TEST_F(TokenIndex, EveryAnswerIsTheWalksAfterEveryChange) {
  const std::string uri_a = "sip:a@127.0.0.1:5062", uri_b = "sip:b@127.0.0.1:5064";
  struct change {
    const char *what;
    std::function<void()> apply;
  } changes[] = {
      {"two phones share a primary line, three a MAC address",
       [&] {
         load_phones(phones("line=6001\nmac=02:aa:bb:cc:dd:01\n", "line=6001\nline=6002\nmac=02AABBCCDD01\n",
                            "line=6003\nmac=02aabbccdd01\n", "[6003]\ntype=line\nexten=7000\n"));
       }},
      {"the first one's primary line moves to its second slot",
       [&] {
         load_phones(phones("line=6002\nline=6001\nmac=02:aa:bb:cc:dd:01\n", "line=6001\nline=6002\nmac=02AABBCCDD01\n",
                            "line=6003\nmac=02AABBCCDD03\n", "[6003]\ntype=line\nexten=7000\n"));
       }},
      {"extensions given, shared and moved to another line",
       [&] {
         load_phones(phones("line=6002\nmac=02AABBCCDD02\n", "line=6001\nmac=02AABBCCDD01\n",
                            "line=6003\nmac=02AABBCCDD01\n",
                            "[6001]\ntype=line\nexten=7000\n[6003]\ntype=line\nexten=7000\n"
                            "[6002]\ntype=line\nexten=7002\n"));
       }},
      {"an extension from sip.conf, another taken away",
       [&] {
         host.write_config("sip.conf", "[general]\n[6002]\nextension=7001\n");
         cvn_config *cfg = cvn_config_load2("sip.conf", "test", 0);
         ASSERT_NE(cfg, nullptr);
         sip_config_hook_cb(cfg);
       }},
      {"lines whose names differ in case, and a long one",
       [&] {
         load_phones(phones("line=PH-line\n", "line=" + kLongLine + "\nmac=02AABBCCDD01\n", "line=ph-LINE\n",
                            "[6001]\ntype=line\nexten=7000\n"));
       }},
      {"locations at two addresses",
       [&] {
         locate(n.first, uri_a);
         locate(n.later, uri_b);
       }},
      {"another phone takes the address over", [&] { locate(n.second, uri_a); }},
      {"all three on one primary line and one MAC address",
       [&] {
         load_phones(
             phones("line=6001\nmac=02AABBCCDD01\n", "line=6001\nmac=02aabbccdd01\n", "line=6001\nmac=02AABBCCDD01\n"));
       }},
      {"the first phone goes",
       [&] { load_phones(phones(nullptr, "line=6001\nmac=02AABBCCDD01\n", "line=6001\nmac=02AABBCCDD01\n")); }},
      // Linked again, it comes after the phone of its bucket that stayed.
      {"and comes back",
       [&] {
         load_phones(
             phones("line=6001\nmac=02AABBCCDD01\n", "line=6001\nmac=02aabbccdd01\n", "line=6001\nmac=02AABBCCDD01\n"));
       }},
      {"primary lines and a MAC address written outside a run, one naming no line",
       [&] {
         phone_user_set_primary_line_name(user("bob").get(), "6004");
         auto u = user(n.later.c_str());
         phone_user_set_primary_line_name(u.get(), "6002");
         phone_scoped_lock guard(&users_cfg_lock);
         phone_object_lock lock(u.get());
         set_user_option("mac", "02:AA:BB:CC:DD:02", u.get());
       }},
      {"an extension written outside a run",
       [&] {
         auto l = phone_ref<phone_line>(phone_line_find("6002"));
         phone_object_lock lock(l.get());
         set_line_option("exten", "7002", l.get());
       }},
      {"a phone at an address moves to another", [&] { locate(n.second, uri_b); }},
  };
  for (const change &c : changes) {
    c.apply();
    expect_answers_of_the_walk(c.what);
  }
}

// A token's location clears exactly the phones a walk finds at its address in other sessions.
TEST_F(TokenIndex, ATokenClearsThePhonesTheWalkFindsAtItsAddress) {
  load_phones(phones("line=6001\n", "line=6002\n", "line=6003\n"));
  const std::string uri = "sip:a@127.0.0.1:5062";
  locate(n.first, uri);
  locate(n.second, uri);  // the first is replaced
  EXPECT_EQ(walk_at_uri(uri), std::vector<std::string>{n.second});
  EXPECT_EQ(field(n.first.c_str(), &phone_user::last_uri), "");
  // A phone that moves is found where it is now, no longer where it was.
  locate(n.second, "sip:b@127.0.0.1:5064");
  locate(n.later, uri);
  EXPECT_EQ(field(n.second.c_str(), &phone_user::last_uri), "sip:b@127.0.0.1:5064");
  EXPECT_EQ(walk_at_uri(uri), std::vector<std::string>{n.later});
  expect_answers_of_the_walk("after the moves");
}

}  // namespace
}  // namespace provisioning_test
