// What discovery publishes: the record from the settings, republishing, withdrawal, and the names
// tried when the configured one is taken.
#include "discovery_fake.h"

namespace {

using ::testing::ElementsAre;

// Checks the records and names discovery hands to the library, as fake_group_add recorded them. A
// test changes module_cfg through settings(), publishes through start_running() or republish(),
// and compares the added records, commits, resets and freed groups. A taken name shows up in two
// ways: as an error from the add itself, set in add_results, or as a collision reported later
// through group_state(). The rows of the table below pair an address and port text with the port
// number and sorted TXT list expected from them.
struct record_case {
  const char *label;
  const char *address;
  const char *port_text;
  uint16_t port;
  std::vector<std::string> txt;
};

// The port keeps its low 16 bits: 70000 - 65536 = 4464, 65536 gives 0 and -1 gives 65535; text
// that is no number gives 0. The URL keeps the port as written, hence 70000 there, and is left out
// when the address is empty.
const std::vector<record_case> kRecordCases = {
    {"no_address", "", "5060", 5060, {"serviceType=corvane"}},
    {"address", "192.0.2.7", "5070", 5070, {"serviceType=corvane", "sipUrl=sip:proxy@192.0.2.7:5070"}},
    {"port_not_a_number", "", "abc", 0, {"serviceType=corvane"}},
    {"port_low_16_bits", "pbx.example", "70000", 4464, {"serviceType=corvane", "sipUrl=sip:proxy@pbx.example:70000"}},
    {"port_65536", "", "65536", 0, {"serviceType=corvane"}},
    {"port_negative", "", "-1", 65535, {"serviceType=corvane"}},
};

TEST_F(DiscoveryFixture, PublishesTheRecordTheSettingsDescribe) {
  for (const record_case &c : kRecordCases) {
    SCOPED_TRACE(c.label);
    settings([&](phone_module_config &cfg) {
      strcpy(cfg.registration_address, c.address);
      strcpy(cfg.registration_port, c.port_text);
    });
    // All rows share one fixture, so the records of the row before must go.
    fake_.added.clear();
    fake_.commits = 0;
    // The first row starts discovery and the later ones republish on the same client, which the
    // single client_new call at the end confirms.
    if (!phone_discovery_snapshot().client)
      start_running();
    else
      republish("Moravi Phone Config Server");
    ASSERT_EQ(fake_.added.size(), 1u);
    const fake_published &p = fake_.added[0];
    EXPECT_EQ(p.name, "Moravi Phone Config Server");
    EXPECT_EQ(p.type, "_moraviproxy._udp");
    EXPECT_EQ(p.interface, AVAHI_IF_UNSPEC);
    EXPECT_EQ(p.protocol, AVAHI_PROTO_UNSPEC);
    EXPECT_TRUE(p.default_domain_and_host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.txt, c.txt);
    EXPECT_EQ(fake_.commits, 1);
  }
  EXPECT_EQ(fake_.client_new_calls, 1);
}

TEST_F(DiscoveryFixture, LongRegistrationAddressIsCutToTheRecordSize) {
  settings([](phone_module_config &cfg) { memset(cfg.registration_address, 'a', 400); });
  start_running();
  ASSERT_EQ(fake_.added.size(), 1u);
  // The URL is second because the fake sorts the entries.
  const std::string &url = fake_.added[0].txt[1];
  // A TXT string holds at most 255 bytes. The prefix up to the @ takes 17, leaving 238 for an
  // address of 400.
  EXPECT_EQ(url.size(), 255u);
  EXPECT_EQ(url.rfind("sipUrl=sip:proxy@aaaa", 0), 0u);
}

TEST_F(DiscoveryFixture, ReloadRepublishesUnderTheCopiedNameEvenWhenNothingChanged) {
  start_running();
  republish("Moravi Phone Config Server");
  republish("Desk Phones");
  EXPECT_THAT(added_names(), ElementsAre("Moravi Phone Config Server", "Moravi Phone Config Server", "Desk Phones"));
  // Each republish resets and frees the previous group, even under the same name; the third commit
  // is the one from the start.
  EXPECT_EQ(fake_.resets, 2);
  EXPECT_EQ(fake_.groups_freed.size(), 2u);
  EXPECT_EQ(fake_.commits, 3);
}

TEST_F(DiscoveryFixture, ReloadWhileTheClientIsNotRunningChangesNothing) {
  start();
  for (AvahiClientState state : {AVAHI_CLIENT_CONNECTING, AVAHI_CLIENT_S_REGISTERING, AVAHI_CLIENT_S_COLLISION}) {
    // Changes the answer of client_get_state without a callback, so republish has to ask for the
    // state itself.
    fake_.state = state;
    republish("Moravi Phone Config Server");
  }
  EXPECT_TRUE(fake_.added.empty());
  EXPECT_EQ(fake_.groups_made, 0);
}

TEST_F(DiscoveryFixture, DisabledPublishesNothingAndEnablingAtReloadPublishesWithoutRestart) {
  settings([](phone_module_config &cfg) { cfg.service_discovery_enabled = 0; });
  start_running();
  EXPECT_TRUE(fake_.added.empty());
  EXPECT_EQ(fake_.groups_made, 0);
  // The thread and client stay up while publishing is disabled, which is what lets a reload
  // publish without a new start.
  EXPECT_TRUE(phone_discovery_snapshot().thread_started);

  settings([](phone_module_config &cfg) { cfg.service_discovery_enabled = 1; });
  republish("Moravi Phone Config Server");
  EXPECT_EQ(fake_.added.size(), 1u);

  settings([](phone_module_config &cfg) { cfg.service_discovery_enabled = 0; });
  republish("Moravi Phone Config Server");
  EXPECT_EQ(fake_.groups_freed.size(), 1u);  // withdrawn
  EXPECT_EQ(phone_discovery_snapshot().group, nullptr);
  // Still the earlier record: withdrawing frees the group and adds nothing.
  EXPECT_EQ(fake_.added.size(), 1u);
  EXPECT_EQ(fake_.client_new_calls, 1);
}

TEST_F(DiscoveryFixture, RegisteringOrCollidingClientDropsTheGroup) {
  start();
  for (AvahiClientState state : {AVAHI_CLIENT_S_REGISTERING, AVAHI_CLIENT_S_COLLISION}) {
    // Publishes again on each turn, so that the second state also finds a group to drop.
    client_state(AVAHI_CLIENT_S_RUNNING);
    ASSERT_NE(phone_discovery_snapshot().group, nullptr);
    int resets = fake_.resets;
    size_t freed = fake_.groups_freed.size();
    client_state(state);
    EXPECT_EQ(phone_discovery_snapshot().group, nullptr);
    // Dropping here resets the group before it goes, unlike stopping, which frees it without a
    // reset.
    EXPECT_EQ(fake_.resets, resets + 1);
    EXPECT_EQ(fake_.groups_freed.size(), freed + 1);
  }
}

TEST_F(DiscoveryFixture, EachCollisionTriesTheNextAlternativeAndReloadStartsAgain) {
  settings([](phone_module_config &cfg) { strcpy(cfg.service_name, "Lab"); });
  start_running();
  group_state(AVAHI_ENTRY_GROUP_COLLISION);
  group_state(AVAHI_ENTRY_GROUP_COLLISION);
  group_state(AVAHI_ENTRY_GROUP_COLLISION);
  // Goes back to the configured name, so the next collision gives "Lab #2" again and not "Lab #5".
  republish("Lab");
  group_state(AVAHI_ENTRY_GROUP_COLLISION);
  EXPECT_THAT(added_names(), ElementsAre("Lab", "Lab #2", "Lab #3", "Lab #4", "Lab", "Lab #2"));
}

TEST_F(DiscoveryFixture, NameTakenOnTheSameDaemonTriesTheNextAlternative) {
  // The first two adds fail and the third finds the queue empty and succeeds. The retries happen
  // within the one running callback, so a single commit follows and nothing is logged.
  fake_.add_results = {AVAHI_ERR_COLLISION, AVAHI_ERR_COLLISION};
  start_running();
  EXPECT_THAT(added_names(), ElementsAre("Moravi Phone Config Server", "Moravi Phone Config Server #2",
                                         "Moravi Phone Config Server #3"));
  EXPECT_EQ(fake_.commits, 1);
  EXPECT_EQ(cvtest::log_entries().size(), 0u);
}

TEST_F(DiscoveryFixture, OtherAddFailureIsLoggedWithTheLibraryText) {
  fake_.add_results = {AVAHI_ERR_INVALID_PORT};
  start_running();
  // An error other than a collision ends the attempt; no alternative name is tried.
  EXPECT_EQ(fake_.added.size(), 1u);
  EXPECT_EQ(fake_.commits, 0);
  std::string expected = std::string("Failed to add Avahi service: ") + avahi_strerror(AVAHI_ERR_INVALID_PORT) + "\n";
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, expected), 1u);
}

TEST_F(DiscoveryFixture, GroupThatCannotBeCreatedIsLoggedAndTriedAgainLater) {
  fake_.group_new_fails = true;
  start_running();
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, "Could not create Avahi group\n"), 1u);
  EXPECT_TRUE(fake_.added.empty());
  // The failure left the client in place, so a reload is enough to publish.
  fake_.group_new_fails = false;
  republish("Moravi Phone Config Server");
  EXPECT_EQ(fake_.added.size(), 1u);
}

TEST_F(DiscoveryFixture, PublishedGroupIsNotAddedTwice) {
  start_running();
  // The commit cleared group_empty, so the second running report finds the group filled and leaves
  // it as it is.
  client_state(AVAHI_CLIENT_S_RUNNING);
  EXPECT_EQ(fake_.added.size(), 1u);
}

}  // namespace
