// Phone locations written to the host database and the phones recreated from them when the
// subsystem starts, before any configuration run.
#include <gtest/gtest.h>

#include <string>

#include "corvane/db.h"
#include "persistence_fixture.h"
#include "phone_settings.h"
#include "settings_lock.h"
#include "phone_user.h"
#include "phone_user_db.h"
#include "phone_user_store.h"
#include "phone_users.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

using namespace persistence_test;

class UserLocations : public StoreFixture {
 protected:
  void SetUp() override {
    phone_test_settings_lock_ready();
    StoreFixture::SetUp();
  }
  void TearDown() override {
    if (started) phone_users_shutdown();
    StoreFixture::TearDown();
  }
  // Starts the subsystem without a configuration file: no run touches the restored phones.
  void start_users() {
    ASSERT_EQ(phone_users_init("res_moravi_phone.conf"), 0);
    started = true;
  }
  struct location {
    std::string mac, uri, session;
  };
  static location location_of(const char *name) {
    phone_ref<phone_user> u(phone_user_find(name));
    if (!u) return {"<none>", "<none>", "<none>"};
    phone_object_lock lock(u.get());
    return {u->last_mac, u->last_uri, u->last_session_id};
  }
  static int phone_count() { return phone_user_count(); }
  bool started = false;
};

TEST_F(UserLocations, RecordHoldsTheLocationByteForByte) {
  struct write_case {
    const char *mac, *uri, *session, *value;
  } cases[] = {
      {"02AABBCCDDEE", "sip:127.0.0.1:5062", "12345",
       "last_mac=02AABBCCDDEE;last_uri=sip:127.0.0.1:5062;last_session_id=12345"},
      {"", "", "", "last_mac=;last_uri=;last_session_id="},
      // The phone's MAC text cannot pose as the fields behind it.
      {"02AA;last_session_id=999", "sip:127.0.0.1:5062", "12345",
       "last_mac=02AA;last_uri=sip:127.0.0.1:5062;last_session_id=12345"},
  };
  for (const write_case &c : cases) {
    phone_ref<phone_user> u(phone_user_create("6001"));
    ASSERT_TRUE(u);
    cvn_string_field_set(u.get(), last_mac, c.mac);
    cvn_string_field_set(u.get(), last_uri, c.uri);
    cvn_string_field_set(u.get(), last_session_id, c.session);
    phone_user_update_db_info(u.get());
    EXPECT_EQ(stored(kUsers)["/MoraviPhoneUsers/6001"], c.value);
  }
  phone_ref<phone_user> long_one(phone_user_create("6002"));
  cvn_string_field_set(long_one.get(), last_uri, ("sip:" + std::string(2000, 'u')).c_str());
  phone_user_update_db_info(long_one.get());
  EXPECT_EQ(stored(kUsers)["/MoraviPhoneUsers/6002"].size(), 1023u);
}

TEST_F(UserLocations, StartRecreatesPhonesFromTheirRecords) {
  const struct {
    const char *name, *value;
  } records[] = {
      {"6001", "last_mac=02AABBCCDDEE;last_uri=sip:127.0.0.1:5062;last_session_id=s1"},
      {"6002", "junk;last_session_id=s2;x=y;last_uri=sip:127.0.0.1:5063;last_mac=02BB"},
      {"6003", "last_mac=02CC;last_uri=sip:127.0.0.1:5064;transport=tcp;last_session_id=s3"},
      {"6004", "last_mac=;last_uri=;last_session_id="},
      {"site/7001", "last_mac=02DD;last_uri=sip:127.0.0.1:5065;last_session_id=s5"},
      {"Dup", "last_mac=02EE;last_uri=sip:127.0.0.1:5066;last_session_id=s6"},
      {"dup", "last_mac=02FF;last_uri=sip:127.0.0.1:5067;last_session_id=s7"},
      {"6008", ""},
  };
  for (const auto &r : records) ASSERT_EQ(cvn_db_put(kUsers, r.name, r.value), 0);
  const auto before = stored(kUsers);
  start_users();

  const struct {
    const char *name;
    location where;
  } expected[] = {
      {"6001", {"02AABBCCDDEE", "sip:127.0.0.1:5062", "s1"}},
      {"6002", {"02BB", "sip:127.0.0.1:5063", "s2"}},  // any order, other text around
      {"6003", {"02CC", "sip:127.0.0.1:5064", "s3"}},  // a URI holding ";" is cut there
      {"6004", {"", "", ""}},
      {"site/7001", {"02DD", "sip:127.0.0.1:5065", "s5"}},
      {"dup", {"02EE", "sip:127.0.0.1:5066", "s6"}},  // the first of two entries for one name
      {"6008", {"<none>", "<none>", "<none>"}},       // an empty value names no phone
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    location got = location_of(e.name);
    EXPECT_EQ(got.mac, e.where.mac);
    EXPECT_EQ(got.uri, e.where.uri);
    EXPECT_EQ(got.session, e.where.session);
  }
  EXPECT_EQ(phone_count(), 6);
  EXPECT_EQ(stored(kUsers), before) << "reading the records leaves them in place";
}

TEST_F(UserLocations, StartClaimsTheRestoredSessionOfEachPhone) {
  session_record mine, unclaimed;
  ASSERT_EQ(cvn_db_put(kSessions, "mine", mine.text().c_str()), 0);
  ASSERT_EQ(cvn_db_put(kSessions, "unclaimed", unclaimed.text().c_str()), 0);
  ASSERT_EQ(phone_session_db_restore_all(), 2);
  ASSERT_TRUE(stored(kSessions).empty());
  ASSERT_EQ(cvn_db_put(kUsers, "6001", "last_mac=00AABBCCDDEE;last_uri=sip:127.0.0.1:5062;last_session_id=mine"), 0);
  ASSERT_EQ(cvn_db_put(kUsers, "6002", "last_mac=02BB;last_uri=sip:127.0.0.1:5063;last_session_id=gone"), 0);

  start_users();
  EXPECT_EQ(flags_of("mine"), SESSION_FLAG_AUTHENTICATED);
  EXPECT_EQ(flags_of("unclaimed"), SESSION_FLAG_AUTHENTICATED | SESSION_FLAG_INACTIVE);
  EXPECT_EQ(location_of("6002").session, "gone") << "a session that no longer exists is kept as the location";

  // The claimed session's record is written again and restores to the same common password.
  auto sessions = stored(kSessions);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions.count("/MoraviPhoneSessions/mine"), 1u);
  restart_sessions();
  ASSERT_EQ(phone_session_db_restore_all(), 1);
  EXPECT_EQ(key_of(find("mine")), mine.key);
}

}  // namespace
