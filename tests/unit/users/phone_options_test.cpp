// Options of phone sections and of line sections, applied one by one.
#include <string>

#include "corvane/logger.h"
#include "phone_ref.h"
#include "phone_user_config.h"
#include "scoped_lock.h"
#include "users_fixture.h"

namespace {

// Applies options one at a time to a phone and a line made directly, and checks both the result
// code and the field that should have changed. SetUp loads an empty configuration first and then
// creates the two objects, which are not linked into the containers, so a lookup does not find
// them. A result of -1 means the option was refused; 0 means it was accepted, which does not
// promise that a value changed. The tests hold the object's lock while they set its options.
class Options : public UsersFixture {
 protected:
  void SetUp() override {
    UsersFixture::SetUp();
    load("[general]\n");
    u.reset(phone_user_create("p"));
    l.reset(phone_line_create("l", 1));
  }
  phone_ref<phone_user> u;
  phone_ref<phone_line> l;
};

TEST_F(Options, PhoneValues) {
  // Numbers are read from the front: leading blanks and trailing text are allowed, text without
  // digits is refused, and -1 wraps to 4294967295 in the unsigned field. A mac loses its colons
  // but keeps dashes. secret is a line option and so is refused for a phone, while type is
  // accepted without touching these fields.
  struct {
    const char *key;
    const char *value;
    int result;
    std::string mac;
    uint32_t ntp_resync;
    int32_t parking;
  } cases[] = {
      {"mac", "02:aa:bb:cc:dd:ee", 0, "02aabbccddee", 0, 0},
      {"MAC", "::", 0, "", 0, 0},
      {"mac", "02-aa", 0, "02-aa", 0, 0},
      {"ntp_resync", "abc", -1, "", 0, 0},
      {"ntp_resync", " 12abc", 0, "", 12, 0},
      {"ntp_resync", "-1", 0, "", 4294967295u, 0},
      {"parking_transfer_type", "BLIND", 0, "", 0, 2},
      {"parking_transfer_type", "Attended", 0, "", 0, 1},
      {"secret", "x", -1, "", 0, 0},
      {"type", "phone", 0, "", 0, 0},
  };
  for (const auto &c : cases) {
    phone_object_lock lock(u.get());
    // Each row starts from defaults, so its expected values do not depend on the rows above.
    set_user_defaults(u.get());
    EXPECT_EQ(set_user_option(c.key, c.value, u.get()), c.result) << c.key << "=" << c.value;
    EXPECT_EQ(std::string(u->mac), c.mac) << c.key << "=" << c.value;
    EXPECT_EQ(u->ntp_resync, c.ntp_resync) << c.key << "=" << c.value;
    EXPECT_EQ(u->parking_transfer_type, c.parking) << c.key << "=" << c.value;
  }
}

TEST_F(Options, UnknownParkingTypeIsLoggedAndKeepsTheValue) {
  phone_object_lock lock(u.get());
  // Starts from 2, not the default 0, so that keeping the old value can be told from falling back
  // to the default.
  ASSERT_EQ(set_user_option("parking_transfer_type", "blind", u.get()), 0);
  cvtest::log_clear();
  // The result is 0 although the value is unknown, since the option itself is a valid one and has
  // its own warning.
  EXPECT_EQ(set_user_option("parking_transfer_type", "hold", u.get()), 0);
  EXPECT_EQ(u->parking_transfer_type, 2);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING,
                              "Unknown parking transfer type \"hold\". Valid values are \"attended\" and \"blind\"\n"),
            1u);
}

TEST_F(Options, LinesFillSlotsInOrder) {
  phone_object_lock lock(u.get());
  // Thirteen names meet twelve slots: 8000 to 8011 fill them, and 8012 is still accepted and its
  // line created.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(set_user_option("line", std::to_string(8000 + i).c_str(), u.get()), 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(std::string(u->lines[i].name), std::to_string(8000 + i));
  EXPECT_TRUE(line("8012"));  // exists, but in no slot
  EXPECT_EQ(phone_user_has_line(u.get(), "8012"), 0);

  set_user_defaults(u.get());
  ASSERT_EQ(set_user_option("line", "8000", u.get()), 0);
  // The same name may take a second slot, and the external flag belongs to that slot alone.
  ASSERT_EQ(set_user_option("external_line", "8000", u.get()), 0);
  EXPECT_STREQ(u->lines[1].name, "8000");
  EXPECT_EQ(u->lines[0].flags, 0u);
  EXPECT_EQ(u->lines[1].flags, SLOT_FLAG_EXTERNAL);
  EXPECT_FALSE(line("8000")->flags & LINE_FLAG_EXTERNAL);  // the line keeps how it was created
}

TEST_F(Options, EmptyLineValueIsRefused) {
  phone_object_lock lock(u.get());
  EXPECT_EQ(set_user_option("line", "", u.get()), -1);
  EXPECT_EQ(set_user_option("external_line", "", u.get()), -1);
  EXPECT_EQ(u->lines[0].flags, 0u);
  EXPECT_EQ(phone_line_count(), 0);
}

TEST_F(Options, LineValues) {
  phone_object_lock lock(l.get());
  auto apply = [&](const char *k, const char *v) { return set_line_option(k, v, l.get()); };
  auto no_register = [&] { return (l->flags & LINE_FLAG_NO_REGISTER) != 0; };

  for (const char *dyn : {"dynamic", "DYNAMIC", "Dynamic"}) {
    set_line_defaults(l.get());
    EXPECT_EQ(apply("host", dyn), 0);
    EXPECT_FALSE(no_register()) << dyn;
  }
  EXPECT_EQ(apply("host", "10.0.0.1"), 0);
  EXPECT_TRUE(no_register());
  // host and register write the same flag, so whichever comes later decides.
  EXPECT_EQ(apply("register", "yes"), 0);
  EXPECT_FALSE(no_register());
  EXPECT_EQ(apply("register", "no"), 0);
  EXPECT_TRUE(no_register());

  set_line_defaults(l.get());
  // An address fills in port 5060 while none is set, and a port given explicitly survives a later
  // change of address.
  EXPECT_EQ(apply("server_address", "a.example"), 0);
  EXPECT_STREQ(l->server_port, "5060");
  EXPECT_EQ(apply("server_port", "5070"), 0);
  EXPECT_EQ(apply("server_address", "b.example"), 0);
  EXPECT_STREQ(l->server_port, "5070");
  EXPECT_EQ(apply("outboundproxy_address", ""), 0);
  EXPECT_STREQ(l->outboundproxy_address, "");
  EXPECT_STREQ(l->outboundproxy_port, "5060");

  EXPECT_EQ(apply("transport", "TCP"), 0);
  EXPECT_EQ(l->transport, 1);
  // A refused transport leaves the earlier value in place.
  EXPECT_EQ(apply("transport", "tls"), -1);
  EXPECT_EQ(l->transport, 1);
  EXPECT_EQ(apply("secondary_server_transport", "tcp"), 0);
  EXPECT_EQ(l->secondary_server_transport, 1);

  // Leading digits are enough, so 7x gives 7, and the refused x afterwards does not disturb it.
  EXPECT_EQ(apply("registration_max_retries", "7x"), 0);
  EXPECT_EQ(apply("registration_max_retries", "x"), -1);
  EXPECT_EQ(l->registration_max_retries, 7u);

  EXPECT_EQ(apply("extension", "100"), 0);
  EXPECT_EQ(apply("exten", "200"), 0);
  EXPECT_STREQ(l->exten, "200");
  EXPECT_EQ(apply("nat", "yes"), -1);
  // A missing value is stored as an empty string.
  EXPECT_EQ(apply("secret", nullptr), 0);
  EXPECT_STREQ(l->secret, "");
}

TEST_F(Options, ResetKeepsHintContextAndFlags) {
  phone_object_lock lock(l.get());
  cvn_string_field_set(l.get(), hint_context, "sales");
  l->flags |= LINE_FLAG_NO_REGISTER;
  phone_line_record_of(l.get())->confirmed_run = 7;
  set_line_option("transport", "tcp", l.get());
  set_line_option("reregistration_timeout", "30", l.get());
  set_line_option("context", "other", l.get());
  set_line_defaults(l.get());
  EXPECT_STREQ(l->context, "default");
  EXPECT_STREQ(l->hint_context, "sales");
  EXPECT_EQ(l->transport, 0);
  EXPECT_EQ(l->reregistration_timeout, 0u);
  EXPECT_EQ(l->flags, LINE_FLAG_EXTERNAL);
  EXPECT_EQ(phone_line_record_of(l.get())->confirmed_run, 7u);
}

TEST_F(Options, MailboxFromVoicemail) {
  std::string name(130, '7');
  phone_ref<phone_line> longline(phone_line_create(name.c_str(), 1));
  phone_line_link(longline.get());
  EXPECT_EQ(set_mailbox(name.c_str(), "office"), 0);
  EXPECT_EQ(std::string(longline->mailbox), name + "@office");
  EXPECT_EQ(set_mailbox("none", "office"), -1);
  EXPECT_EQ(set_mailbox("", "office"), -1);
}

}  // namespace
