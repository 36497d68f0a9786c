// Sessions saved to the host database and restored from it: every record the module writes
// restores the session it was written from, and records it could not have written are skipped
// and kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/db.h"
#include "corvane/logger.h"
#include "persistence_fixture.h"

namespace {

using namespace persistence_test;

class SessionStore : public StoreFixture {};

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
// `text` without its field "key=...;" (the key includes its "=").
std::string without_field(const std::string &text, const std::string &key) {
  size_t at = text.find(";" + key);
  size_t end = text.find(';', at + 1);
  return text.substr(0, at) + text.substr(end);
}
std::string field(const std::string &text, const std::string &key) {
  size_t at = text.find(key);
  size_t end = text.find(';', at);
  return text.substr(at + key.size(), end - at - key.size());
}

TEST_F(SessionStore, WrittenRecordsRestoreTheSessionTheyWereWrittenFrom) {
  // The phone's own texts may hold anything: none of it may set another field of the record.
  const std::string junk_cert = "note;auth_flags=0;data_len=1;ran=00\n" + phone_support::test_certs().ec_phone.cert_pem;
  struct save_case {
    const char *name;
    const char *mac;  // as the phone sent it; nullptr: none
    std::string cert;
    int auth_flags;
    const char *restored_mac;  // nullptr: none
  } cases[] = {
      {"plain", "00AABBCCDDEE", phone_support::test_certs().ec_phone.cert_pem, 0x0b, "00AABBCCDDEE"},
      {"no MAC", nullptr, phone_support::test_certs().ec_phone.cert_pem, 0x01, nullptr},
      {"MAC posing as fields", "AA;auth_flags=0;data_len=5;client_cert=x",
       phone_support::test_certs().ec_phone.cert_pem, 0x0d, "AA"},
      {"certificate text posing as fields", "00AABBCCDDEE", junk_cert, 0x11, "00AABBCCDDEE"},
  };
  for (const save_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s-") + c.name;
    phone_msg_set_global_auth_flags(static_cast<uint32_t>(c.auth_flags));
    {
      phone_session_ref s(session_alloc(c.mac, "sip:phone@127.0.0.1:5062", c.cert.c_str(), id.c_str()));
      ASSERT_TRUE(s);
      const std::string key = common_password(c.name[0]);
      phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(key.data()), 40);
    }
    phone_msg_session_mark_authenticated(id.c_str());
    ASSERT_EQ(stored(kSessions).count("/MoraviPhoneSessions/" + id), 1u);

    restart_sessions();
    EXPECT_EQ(phone_session_db_restore_all(), 1);
    phone_session_ref r = find(id.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags, SESSION_FLAG_AUTHENTICATED | SESSION_FLAG_INACTIVE);
    EXPECT_EQ(r->auth_flags, c.auth_flags);
    EXPECT_EQ(key_of(r), common_password(c.name[0]));
    EXPECT_STREQ(r->contact.get(), "sip:phone@127.0.0.1:5062");
    if (c.restored_mac) {
      EXPECT_STREQ(r->mac.get(), c.restored_mac);
    } else {
      EXPECT_FALSE(r->mac);
    }
    EXPECT_EQ(r->client_cert.get(), c.cert);
    EXPECT_TRUE(stored(kSessions).empty()) << "a restored record waits to be claimed";
    restart_sessions();
  }
}

TEST_F(SessionStore, RecordsItCouldNotHaveWrittenAreSkippedAndKept) {
  const std::string good = session_record().text();
  session_record other_ca;
  other_ca.cert = phone_support::test_certs().stranger.cert_pem;
  session_record no_cert;
  no_cert.cert = "";
  struct bad_case {
    const char *name;
    std::string value;
  } cases[] = {
      {"no contact", without_field(good, "contact=")},
      {"empty data", replaced(good, "data=" + field(good, "data="), "data=")},
      {"empty ran", replaced(good, "ran=" + field(good, "ran="), "ran=")},
      {"no data_len", without_field(good, "data_len=")},
      {"data_len 0", replaced(good, "data_len=40", "data_len=0")},
      {"negative data_len", replaced(good, "data_len=40", "data_len=-3")},
      {"data_len beyond its data", replaced(good, "data_len=40", "data_len=48")},
      {"data_len beyond any data field", replaced(good, "data_len=40", "data_len=5000")},
      // Keys are only keys at the start of a field.
      {"contact only inside the MAC", replaced(without_field(good, "contact="), "mac=", "mac=contact=c2lwOng=")},
      {"ran only inside the certificate", without_field(good, "ran=") + "\nran=" + field(good, "ran=")},
      {"certificate of another CA", other_ca.text()},
      {"no certificate", no_cert.text()},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cvn_db_put(kSessions, "bad", c.value.c_str()), 0);
    EXPECT_EQ(phone_session_db_restore_all(), 0);
    EXPECT_EQ(phone_sessions_count(), 0);
    EXPECT_EQ(stored(kSessions)["/MoraviPhoneSessions/bad"], c.value) << "kept for the next load";
  }
}

// Without the store's key (its pass phrase could not be read) a stored record is skipped and
// kept, never restored with an all-zero common password; a save writes nothing and says so once.
TEST_F(SessionStore, WithoutAKeyRecordsAreKeptAndSavesReportedOnce) {
  const std::string good = session_record().text();
  ASSERT_EQ(cvn_db_put(kSessions, "kept", good.c_str()), 0);
  EXPECT_EQ(phone_session_store_init(""), -1);
  EXPECT_EQ(phone_session_db_restore_all(), 0);
  EXPECT_EQ(phone_sessions_count(), 0);
  EXPECT_EQ(stored(kSessions)["/MoraviPhoneSessions/kept"], good);

  for (const char *id : {"unsaved-1", "unsaved-2"}) {
    {
      phone_session_ref s(session_alloc("00AABBCCDDEE", "sip:phone@127.0.0.1:5062",
                                        phone_support::test_certs().ec_phone.cert_pem.c_str(), id));
      ASSERT_TRUE(s);
      const std::string key = common_password();
      phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(key.data()), 40);
    }
    phone_msg_session_mark_authenticated(id);
  }
  EXPECT_EQ(stored(kSessions).size(), 1u) << "only the record kept from before";
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR,
                              "The session store has no key: phone sessions are not saved and do not survive a "
                              "restart.\n"),
            1u);

  // With the key back the kept record restores.
  ASSERT_EQ(phone_session_store_init(kPassPhrase), 0);
  restart_sessions();
  EXPECT_EQ(phone_session_db_restore_all(), 1);
  EXPECT_EQ(key_of(find("kept")), common_password());
}

TEST_F(SessionStore, RecordsInAnyOrderOrWithoutOptionalKeysRestore) {
  session_record r;
  const std::string text = r.text();
  // auth_flags and mac moved behind the others; client_cert stays last, as it runs to the end.
  const std::string moved = field(text, "data=");
  struct ok_case {
    const char *name;
    std::string value;
    int auth_flags;
    bool has_mac;
    int key_len;
  } cases[] = {
      {"other order",
       "ran=" + field(text, "ran=") + ";data_len=40;junk;data=" + moved +
           ";auth_flags=11;contact=" + field(text, "contact=") + ";mac=00AABBCCDDEE;client_cert=" + r.cert,
       11, true, 40},
      {"no mac, no auth_flags", text.substr(text.find("data=")), 0, false, 40},
      {"data_len at what its data can carry", replaced(text, "data_len=40", "data_len=47"), 11, true, 47},
  };
  for (const ok_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cvn_db_put(kSessions, "sess", c.value.c_str()), 0);
    ASSERT_EQ(phone_session_db_restore_all(), 1);
    phone_session_ref s = find("sess");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->auth_flags, c.auth_flags);
    EXPECT_EQ(static_cast<bool>(s->mac), c.has_mac);
    ASSERT_EQ(s->crypto.key_material_len, c.key_len);
    EXPECT_EQ(key_of(s).substr(0, 40), r.key);
    EXPECT_EQ(key_of(s).substr(40), std::string(static_cast<size_t>(c.key_len - 40), '\0'));
    s.reset();
    restart_sessions();
  }
}

}  // namespace
