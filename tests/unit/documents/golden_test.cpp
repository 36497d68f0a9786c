// The documents served to phones, byte for byte against golden files, for a set of phones that
// covers parking, external and missing primary lines, mailboxes, firmware and logos.
#include <string>

#include "doc_parsers.h"
#include "documents_fixture.h"

namespace {

const char *const PHONES =
    "[alice]\ntype=phone\npin=12&34\nfull_name=Alice Archer\nline=6001\nline=6002\nexternal_line=trunk1\n"
    "contact=contacts/sales.xml\ncontact=contacts/support.xml\ntimezone=Europe/Prague\nntp_server=ntp.example\n"
    "ntp_resync=3600\nweb_ui_enabled=yes\nblf_unused_linekeys=yes\nparking_exten=700\n"
    "parking_transfer_type=blind\nringtone=Chime\nvx5_logo_file=logos/alice.png\nblf_contact_group=Sales\n"
    "[bob]\ntype=phone\npin=4321\nexternal_line=trunk1\nline=6003\nexternal_line=6001\nexternal_line=trunk2\n"
    "[carol]\ntype=phone\npin=1\n"
    "[dave]\ntype=phone\npin=9\nline=6002\nline=6001\nparking_exten=701\nparking_transfer_type=attended\n"
    "vx3_logo_file=logos/dave.png\nvx5_logo_file=logos/dave5.png\n"
    "[erin]\ntype=phone\nline=6009\n"
    "[6001]\ntype=line\nfirst_name=Alice\nlast_name=Archer\ntitle=Sales\nlocation=Floor 1\nlanguage=en_US\n"
    "digit_map=[2-9]xxx\nexten=201\nline_label=Alice desk\noutboundproxy_address=proxy.example\n"
    "reregistration_timeout=300\nregistration_retry_interval=30\nregistration_max_retries=5\n"
    "[6002]\ntype=line\nvoicemail_uri=sip:vm@127.0.0.1\nregister=no\ntransport=tcp\n"
    "[trunk1]\ntype=external_line\nserver_address=sip.provider.example\nuserid=alice.ext\nauthname=auth1\n"
    "secret=t0p\nsecondary_server_address=backup.example\nsecondary_server_transport=tcp\n"
    "registration_max_retries=3\nexten=5551000\n"
    "[trunk2]\ntype=external_line\n";

const char *const SIP =
    "[general]\ncontext=default\n"
    "[6001]\nsecret=pw1\ncallerid=\"Alice\" <6001>\nhost=dynamic\n"
    "[6002]\nsecret=pw2\nhost=dynamic\n"
    "[6003]\nsecret=pw3\n";

const char *const VOICEMAIL = "[general]\n[default]\n6001 => 1234,Alice\n6002 => 5678,Dave\n";

const char *const FIRMWARE =
    "[vx5]\nversion=2.1.0\nfile=vx5-2.1.0.rom\n"
    "[vx3]\nversion=1.9\n"
    "[vx7]\nversion=3.0\nfile=vx7&beta.rom\n";

class Golden : public DocumentsFixture {
 protected:
  void SetUp() override {
    DocumentsFixture::SetUp();
    write_firmware(FIRMWARE);
    load(firmware_general() + PHONES);
    load_host_files(SIP, VOICEMAIL);
  }
};

TEST_F(Golden, ConfigurationDocuments) {
  struct {
    const char *phone;
    const char *model;
    const char *file;
  } cases[] = {
      // Parking (blind), visual voicemail, three accounts, required firmware, logo by model.
      {"alice", "vx5", "config_alice_vx5.xml"},
      // External primary line; an external slot naming an internal line is skipped; a model
      // whose package has no file is neither listed nor required.
      {"bob", "VX3", "config_bob_vx3.xml"},
      // No lines at all, no model.
      {"carol", "", "config_carol.xml"},
      // Attended parking; a voicemail URI; the logo of a model written in another case.
      {"dave", "Vx3", "config_dave_vx3.xml"},
      // A line only the phone names; a package URL that needs escaping.
      {"erin", "vx7", "config_erin_vx7.xml"},
  };
  for (const auto &c : cases) {
    std::string doc = config_doc(c.phone, c.model);
    EXPECT_EQ(doc, golden(c.file, doc)) << c.phone;
    EXPECT_TRUE(doc_parsers::parse_xml(doc)) << c.phone;
  }
}

TEST_F(Golden, ContactsDocumentAndUserList) {
  std::string contacts = contacts_doc();
  EXPECT_EQ(contacts, golden("contacts.xml", contacts));
  EXPECT_TRUE(doc_parsers::parse_xml(contacts));
  std::string users = user_list();
  EXPECT_EQ(users, golden("userlist.json", users));
  EXPECT_TRUE(doc_parsers::parse_json(users));
}

}  // namespace
