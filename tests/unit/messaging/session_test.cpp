// Phone sessions: creation, look-up, ids, expiry under the host clock, marks, the store's
// records, and the CLI list.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/logger.h"
#include "corvane/utils.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "phone_message.h"
#include "phone_session.h"
#include "phone_session_cli.h"
#include "phone_session_store.h"
#include "test_certs.h"

namespace {

// Runs phone sessions against a host clock that stands at T0 until a test moves it, so ages and
// idle times come out exact to the second. The fixture gives each of its tests an empty session
// list and a keyed store. Tests create sessions, change them through the mark calls, which also
// write or delete database records, and sweep at times they choose. Pointers from creation and
// look-up are held in phone_session_ref, while the list keeps its own hold on a session.
constexpr time_t T0 = 1700000000;

class PhoneSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { phone_message_set_cert(phone_support::test_certs().factory.ca_pem_base64().c_str()); }
  void SetUp() override {
    ASSERT_TRUE(host.start());
    cvtest::clock_set(T0);
    cvtest::log_clear();
    // The global flag word outlives a test, so a value set by an earlier one would otherwise be
    // copied into new sessions.
    phone_msg_set_global_auth_flags(0);
    ASSERT_EQ(phone_sessions_create(), 0);
    ASSERT_EQ(phone_session_store_init(std::string(40, 'k')), 0);
  }
  void TearDown() override {
    phone_sessions_release();
    phone_session_store_release();
    cvtest::clock_restore_real();
  }
  // Every session made here carries the same certificate, so unauthenticated ones count against
  // one per-certificate cap. A null id leaves session_alloc to make one up. The caller takes the
  // returned reference.
  phone_session *make(const char *mac = "00:11:22:AA:BB:CC", const char *id = nullptr) {
    return session_alloc(mac, "sip:10.0.0.5:5060", phone_support::test_certs().ec_phone.cert_pem.c_str(), id);
  }
  static std::string id_of(phone_session *s) { return s->session_id; }
  cvtest::host_fixture host;
};

TEST(PhoneSessionId, HashAndIdFollowTheWireFormat) {
  char id[PHONE_SESSION_ID_SIZE];
  phone_session_make_id(1000, "sip:10.0.0.5", 7, id);
  EXPECT_STREQ(id, "15778505427");
  EXPECT_EQ(phone_msg_key_hash(""), 5381u);
  EXPECT_EQ(phone_msg_key_hash("AbC"), phone_msg_key_hash("abc"));
  std::string high(300, '\xff');
  // A negative time, 300 bytes of 0xff and the largest 32-bit signed number push the parts to
  // extremes; the id must still leave room for its terminating zero.
  phone_session_make_id(-5, high.c_str(), 0x7fffffffL, id);
  EXPECT_LT(strlen(id), PHONE_SESSION_ID_SIZE);
}

TEST_F(PhoneSessions, CreatedSessionIsFoundByIdAndCopiesTheFlagWord) {
  phone_msg_set_global_auth_flags(0x0b);
  phone_session_ref s(make());
  ASSERT_TRUE(s);
  // Changed after creation: the session must still report 0x0b, which is 11, as it took its copy
  // when it was made.
  phone_msg_set_global_auth_flags(0x01);
  EXPECT_EQ(phone_msg_session_get_auth_flags(s->session_id), 11);
  EXPECT_EQ(phone_msg_session_get_auth_flags("unknown"), -1);
  EXPECT_EQ(s->created, T0);
  EXPECT_EQ(phone_sessions_count(), 1);
}

TEST_F(PhoneSessions, FindByMacTable) {
  phone_session_ref with_mac(make("00:11:22:AA:BB:CC"));
  phone_session_ref without_mac(make(nullptr, "nomac"));
  ASSERT_TRUE(with_mac && without_mac);
  // A null MAC in the look-up skips the MAC check, and case is ignored in both id and MAC. An
  // empty MAC does not match a session that has one, whereas a session without a MAC is found
  // whatever MAC is given.
  struct {
    std::string id;
    const char *mac;
    bool found;
  } cases[] = {
      {id_of(with_mac.get()), nullptr, true},
      {id_of(with_mac.get()), "00:11:22:aa:bb:cc", true},
      {id_of(with_mac.get()), "", false},
      {id_of(with_mac.get()), "00:11:22:AA:BB:CD", false},
      {"NOMAC", "anything", true},
      {"nomac", "", true},
  };
  for (const auto &c : cases) {
    phone_session_ref f(session_find(c.id.c_str(), c.mac, nullptr));
    EXPECT_EQ(static_cast<bool>(f), c.found) << c.id << " " << (c.mac ? c.mac : "(none)");
  }
  // The look-up adds a transport parameter to the stored contact and must still match; the next
  // one differs in the host address and must not.
  phone_session_ref by_contact(session_find("nomac", nullptr, "sip:10.0.0.5:5060;transport=udp"));
  EXPECT_TRUE(by_contact);
  phone_session_ref other_contact(session_find("nomac", nullptr, "sip:10.0.0.6:5060"));
  EXPECT_FALSE(other_contact);
}

TEST_F(PhoneSessions, LongIdIsKeptAsItsFirst127Characters) {
  std::string id(200, 'z');
  phone_session_ref s(make(nullptr, id.c_str()));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string(s->session_id), id.substr(0, 127));
  phone_session_ref f(session_find(id.c_str(), nullptr, nullptr));
  EXPECT_EQ(f.get(), s.get());
}

TEST_F(PhoneSessions, RefusedCertificatesCreateNothing) {
  EXPECT_EQ(session_alloc(nullptr, "sip:x", "", nullptr), nullptr);
  EXPECT_EQ(cvtest::log_count(2, "No client certificate was provided \n"), 1u);
  EXPECT_EQ(session_alloc(nullptr, "sip:x", phone_support::test_certs().stranger.cert_pem.c_str(), nullptr), nullptr);
  EXPECT_EQ(session_alloc(nullptr, "sip:x", "not a certificate", nullptr), nullptr);
  EXPECT_EQ(cvtest::log_count(3, "clientCert null"), 1u);
  EXPECT_EQ(session_alloc(nullptr, nullptr, phone_support::test_certs().ec_phone.cert_pem.c_str(), nullptr), nullptr);
  EXPECT_EQ(phone_sessions_count(), 0);
}

// Without a usable CA certificate every handshake fails; that is said once, not once a phone, and
// again after a load that still has none.
TEST_F(PhoneSessions, HandshakesWithoutAUsableCaSayItOnce) {
  const std::string no_ca =
      "Phones cannot be served: no usable trusted CA certificate was loaded, so every handshake is refused until the "
      "module is loaded again with one.\n";
  const std::string garbage_b64 = "bm90IGEgY2VydGlmaWNhdGUK";  // "not a certificate\n"
  for (const char *ca : {static_cast<const char *>(nullptr), garbage_b64.c_str()}) {
    phone_message_free_cert();
    if (ca) phone_message_set_cert(ca);
    cvtest::log_clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(make(), nullptr);
    EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, no_ca), 1u);
  }
  phone_message_free_cert();
  phone_message_set_cert(phone_support::test_certs().factory.ca_pem_base64().c_str());
  cvtest::log_clear();
  EXPECT_TRUE(phone_session_ref(make()));
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, no_ca), 0u);
}

// 300 more phone certificates of the trusted CA, made once.
const std::vector<std::string> &other_certs() {
  static const std::vector<std::string> certs = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 300; ++i)
      v.push_back(phone_support::test_certs().factory.issue_ec("phone-" + std::to_string(i)).cert_pem);
    return v;
  }();
  return certs;
}

// Handshakes from one certificate keep at most its cap of unauthenticated sessions, the oldest
// going first; its authenticated session and other certificates' sessions are not touched.
TEST_F(PhoneSessions, UnauthenticatedSessionsOfOneCertificateAreCapped) {
  // Created before the others, so it would be the first to go if the cap ignored the certificate.
  // The session called first is as old and shares the loop's certificate, but being authenticated
  // it must be neither counted nor dropped.
  phone_session_ref other(session_alloc(nullptr, "sip:10.0.0.9:5060", other_certs()[0].c_str(), nullptr));
  phone_session_ref first(make());
  phone_msg_session_mark_authenticated(id_of(first.get()).c_str());
  std::vector<std::string> ids;
  constexpr int HANDSHAKES = 1000;
  for (int i = 0; i < HANDSHAKES; ++i) {
    cvtest::clock_advance(1);
    phone_session_ref s(make());
    ASSERT_TRUE(s);
    ids.push_back(id_of(s.get()));
  }
  printf("%d handshakes from one certificate keep %d sessions\n", HANDSHAKES, phone_sessions_count());
  EXPECT_EQ(phone_sessions_count(), 2 + PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX);
  EXPECT_TRUE(phone_session_ref(session_find(id_of(first.get()).c_str(), nullptr, nullptr)));
  EXPECT_TRUE(phone_session_ref(session_find(id_of(other.get()).c_str(), nullptr, nullptr)));
  for (int i = 0; i < HANDSHAKES; ++i) {
    const bool kept = i >= HANDSHAKES - PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX;
    EXPECT_EQ(kept, static_cast<bool>(phone_session_ref(session_find(ids[i].c_str(), nullptr, nullptr)))) << i;
  }
}

// All certificates together keep at most the overall cap of unauthenticated sessions; the
// oldest of them goes.
TEST_F(PhoneSessions, UnauthenticatedSessionsInAllAreCapped) {
  const auto &others = other_certs();
  std::string oldest;
  int made = 0;
  // The condition uses <=, so the loop creates one session more than the overall cap and exactly
  // one must go. Taking the 300 certificates in turn spreads the sessions out, so that the overall
  // cap is what evicts and not the cap per certificate.
  for (size_t c = 0; made <= PHONE_SESSIONS_UNAUTHENTICATED_MAX; c = (c + 1) % others.size(), ++made) {
    cvtest::clock_advance(1);
    phone_session_ref s(session_alloc(nullptr, "sip:10.0.0.9:5060", others[c].c_str(), nullptr));
    ASSERT_TRUE(s);
    if (made == 0) oldest = id_of(s.get());
  }
  EXPECT_EQ(phone_sessions_count(), PHONE_SESSIONS_UNAUTHENTICATED_MAX);
  EXPECT_FALSE(phone_session_ref(session_find(oldest.c_str(), nullptr, nullptr)));
}

// The counts the caps read first follow every way a session stops counting: authenticated,
// unlinked by the sweep or a cap, or gone with the container; a restored session never counts.
TEST_F(PhoneSessions, UnauthenticatedCountsFollowTheSessions) {
  auto counted = [](const phone_session_ref &s) {
    int of_cert = -1;
    const int in_all = phone_sessions_unauthenticated_counted(s.get(), &of_cert);
    return std::make_pair(in_all, of_cert);
  };
  phone_session_ref a(make()), b(make());
  phone_session_ref other(session_alloc(nullptr, "sip:10.0.0.9:5060", other_certs()[1].c_str(), nullptr));
  EXPECT_EQ(counted(a), std::make_pair(3, 2));
  EXPECT_EQ(counted(other), std::make_pair(3, 1));
  phone_msg_session_mark_authenticated(id_of(a.get()).c_str());
  phone_msg_session_mark_authenticated(id_of(a.get()).c_str());
  EXPECT_EQ(counted(a), std::make_pair(2, 1));
  phone_session_ref restored(make(nullptr, "restored"));
  EXPECT_EQ(counted(a), std::make_pair(2, 1));
  b.reset();
  cvtest::clock_set(T0 + 120);
  phone_msg_session_sweep(cvn_time_now());
  EXPECT_EQ(counted(a), std::make_pair(1, 0));
  for (int i = 0; i < PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX + 3; ++i) phone_session_ref s(make());
  EXPECT_EQ(counted(a), std::make_pair(1 + PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX,
                                       PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX));
  other.reset();
  phone_sessions_release();
  EXPECT_EQ(phone_sessions_unauthenticated_counted(nullptr, nullptr), 0);
  ASSERT_EQ(phone_sessions_create(), 0);
}

TEST_F(PhoneSessions, SweepExpiresByTheRules) {
  std::string fresh = id_of(phone_session_ref(make(nullptr, "fresh")).get());
  std::string auth = id_of(phone_session_ref(make(nullptr, "auth")).get());
  phone_msg_session_mark_authenticated("auth");

  cvtest::clock_set(T0 + 119);
  phone_msg_session_sweep(cvn_time_now());
  EXPECT_EQ(phone_sessions_count(), 2) << "idle 119 s is not yet expired";
  // An unauthenticated session expires once idle for 120 s: at 119 it stays, at 120 it goes. The
  // authenticated one is just as idle and stays.
  cvtest::clock_set(T0 + 120);
  phone_msg_session_sweep(cvn_time_now());
  EXPECT_FALSE(phone_session_ref(session_find("fresh", nullptr, nullptr)));
  EXPECT_TRUE(phone_session_ref(session_find("auth", nullptr, nullptr)));

  cvtest::clock_set(T0 + 100000);
  phone_msg_session_sweep(cvn_time_now());
  EXPECT_TRUE(phone_session_ref(session_find("auth", nullptr, nullptr))) << "authenticated never expires";

  phone_msg_session_mark_inactive("auth");
  // Idle time of the inactive session now counts from T0 + 100000. Its limit is 60 s, so the sweep
  // at T0 + 100059 keeps it and the one at T0 + 100060 removes it.
  phone_session_touch(phone_session_ref(session_find("auth", nullptr, nullptr)).get(), T0 + 100000);
  cvtest::clock_set(T0 + 100059);
  phone_msg_session_sweep(cvn_time_now());
  EXPECT_TRUE(phone_session_ref(session_find("auth", nullptr, nullptr)));
  cvtest::clock_set(T0 + 100060);
  phone_msg_session_sweep(cvn_time_now());
  EXPECT_FALSE(phone_session_ref(session_find("auth", nullptr, nullptr)));
}

TEST_F(PhoneSessions, MarksWriteAndDeleteTheStoredRecord) {
  phone_session_ref s(make("00:11:22:AA:BB:CC", "stored"));
  ASSERT_TRUE(s);
  std::string common(40, '\0');
  for (int i = 0; i < 40; i++) common[static_cast<size_t>(i)] = static_cast<char>(i * 7);
  phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(common.data()), 40);

  phone_msg_session_mark_authenticated("stored");
  auto entries = cvtest::db_entries("MoraviPhoneSessions");
  ASSERT_EQ(entries.count("/MoraviPhoneSessions/stored"), 1u);
  std::string rec = entries["/MoraviPhoneSessions/stored"];
  EXPECT_EQ(rec.rfind("mac=00:11:22:AA:BB:CC;auth_flags=0;data=", 0), 0u) << rec;
  size_t data = rec.find("data=") + 5;
  EXPECT_EQ(rec.find(';', data) - data, 64u) << "48 encrypted bytes";
  EXPECT_NE(rec.find(";data_len=40;ran="), std::string::npos);
  size_t ran = rec.find("ran=") + 4;
  std::string ran_text = rec.substr(ran, rec.find(';', ran) - ran);
  EXPECT_EQ(ran_text.size(), 16u);
  EXPECT_EQ(ran_text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(rec.find(";client_cert=-----BEGIN CERTIFICATE-----"), std::string::npos);

  // Marked again while its record is stored, the session writes nothing; saved again, it draws a
  // fresh salt.
  phone_msg_session_mark_authenticated("stored");
  EXPECT_EQ(cvtest::db_entries("MoraviPhoneSessions")["/MoraviPhoneSessions/stored"], rec);
  phone_session_update_db_info(s.get());
  std::string second = cvtest::db_entries("MoraviPhoneSessions")["/MoraviPhoneSessions/stored"];
  EXPECT_NE(second, rec) << "a fresh salt for every save";

  // The record restores to the same common password, as an inactive authenticated session.
  s.reset();
  phone_sessions_release();
  ASSERT_EQ(phone_sessions_create(), 0);
  EXPECT_EQ(phone_session_db_restore_all(), 1);
  phone_session_ref r(session_find("stored", nullptr, nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, SESSION_FLAG_AUTHENTICATED | SESSION_FLAG_INACTIVE);
  EXPECT_EQ(r->crypto.key_material_len, 40);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r->crypto.key_material), 40), common);
  EXPECT_STREQ(r->mac.get(), "00:11:22:AA:BB:CC");
  EXPECT_STREQ(r->contact.get(), "sip:10.0.0.5:5060");
  EXPECT_TRUE(cvtest::db_entries("MoraviPhoneSessions").empty()) << "restored records leave the database";

  phone_msg_session_mark_authenticated("stored");
  EXPECT_EQ(cvtest::db_entries("MoraviPhoneSessions").size(), 1u);
  phone_msg_session_mark_inactive("stored");
  EXPECT_TRUE(cvtest::db_entries("MoraviPhoneSessions").empty());
}

TEST_F(PhoneSessions, RecordsWithoutRequiredKeysAreSkipped) {
  // Each record breaks more than one rule: this one has an empty ran and too little data for
  // data_len=40, the next a data_len of 5000 and no client_cert.
  std::string bad = "mac=;auth_flags=1;data=AAAA;data_len=40;ran=;contact=c2lwOng=;client_cert=x";
  EXPECT_EQ(phone_session_db_restore_entry("x", bad.data()), -1);
  std::string nocert = "mac=;auth_flags=1;data=AAAA;data_len=5000;ran=0011223344556677;contact=c2lwOng=";
  EXPECT_EQ(phone_session_db_restore_entry("y", nocert.data()), -1);
  EXPECT_EQ(phone_sessions_count(), 0);
}

TEST_F(PhoneSessions, CliListsSessionsByteForByte) {
  ASSERT_EQ(phone_session_cli_register(), 0);
  EXPECT_EQ(cvtest::cli("moravi_phones show sessions"),
            "---- Moravi Phone Module Active Sessions ---- \n--- Total active sessions:0 ---\n");
  phone_session_ref a(make("00:11:22:AA:BB:CC", "sess1"));
  cvtest::clock_set(T0 + 30);
  phone_msg_session_mark_authenticated("sess1");
  // Touched after the marking, so T0 + 10 is the last activity shown: at T0 + 30 that gives 30 s
  // alive and 20 s since activity.
  phone_session_touch(a.get(), T0 + 10);
  EXPECT_EQ(cvtest::cli("moravi_phones show sessions"),
            "---- Moravi Phone Module Active Sessions ---- \n"
            "SessionID:sess1                SecondsAlive:30      SecondsLastActivity:20      "
            "Contact:sip:10.0.0.5:5060            Auth:Yes Inactive:No  MAC:00:11:22:AA:BB:CC\n"
            "--- Total active sessions:1 ---\n");
  EXPECT_EQ(cvtest::cli_usage("moravi_phones show sessions"), "Usage moravi_phones show sessions\n");
  EXPECT_EQ(phone_session_cli_unregister(), 0);
}

class PhoneSessionsConcurrency : public PhoneSessions {};

TEST_F(PhoneSessionsConcurrency, SweepAndCliWhileSessionsAreTouched) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; i++) ids.push_back(id_of(phone_session_ref(make(nullptr, std::to_string(i).c_str())).get()));
  ASSERT_EQ(phone_session_cli_register(), 0);
  std::thread toucher([&] {
    for (int round = 0; round < 200; round++) {
      for (const auto &id : ids) {
        // The reference keeps the session valid during the touch, even if the sweep in the other
        // thread drops it from the list.
        phone_session_ref s(session_find(id.c_str(), nullptr, nullptr));
        if (s) phone_session_touch(s.get(), T0 + round);
        if (round % 50 == 0) phone_msg_session_mark_inactive(id.c_str());
      }
    }
  });
  std::string listing;
  for (int i = 0; i < 50; i++) {
    // Touches run from T0 to T0 + 199, so this sweep sees sessions idle for at most 60 s, or
    // touched later than its own time; neither may count as expired.
    phone_msg_session_sweep(T0 + 60);
    listing = cvtest::cli("moravi_phones show sessions");
  }
  toucher.join();
  phone_session_cli_unregister();
  EXPECT_NE(listing.find("--- Total active sessions:8 ---\n"), std::string::npos) << listing;
  // Every touch landed: each session was last touched in the final round, so they are idle
  // exactly as long as that says.
  phone_msg_session_sweep(T0 + 199 + 119);
  // The last touch was at T0 + 199, so the sessions are idle for 119 s here and 120 s in the next
  // sweep. They were also marked inactive, but never having been authenticated they keep the 120 s
  // limit.
  EXPECT_EQ(phone_sessions_count(), 8);
  phone_msg_session_sweep(T0 + 199 + 120);
  EXPECT_EQ(phone_sessions_count(), 0);
}

}  // namespace
