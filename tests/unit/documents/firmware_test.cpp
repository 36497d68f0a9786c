// The firmware package registry: filling, reconciling at reload, lookups, the hash, the CLI
// listing, and what configuration documents publish of it.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "corvane/logger.h"
#include "documents_fixture.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

// Exercises the firmware registry from the package file to its three outlets: lookups, the CLI
// listing and the configuration document. A test writes the package file first and then calls
// load, which reads the settings, creates the registry and fills it; later changes to the file
// take effect through firmware_reload. Records are reference counted and have their own lock, so a
// test holds a reference while it uses one and locks it to read fields that a reload may rewrite.
const char *const ONE_PHONE = "[p]\ntype=phone\n";

class Firmware : public DocumentsFixture {
 protected:
  void SetUp() override {
    DocumentsFixture::SetUp();
    // The registered entry is a member, so it lives until TearDown unregisters it, which happens
    // before the base class stops the host.
    cli_entry = phone_firmware_cli;
    ASSERT_EQ(cvn_cli_register(&cli_entry), 0);
  }
  void TearDown() override {
    cvn_cli_unregister(&cli_entry);
    DocumentsFixture::TearDown();
  }

  std::string show() { return cvtest::cli("moravi_phones show firmware"); }

  // The firmware part of the configuration document of phone "p" for `model`.
  static std::string firmware_part(const char *model) {
    std::string doc = config_doc("p", model);
    // The cut runs up to the accounts, so it also takes in the firmware_required setting that may
    // follow the list.
    size_t from = doc.find("<firmwares>");
    size_t to = doc.find("<accounts>");
    if (from == std::string::npos || to == std::string::npos) return "<missing>";
    return doc.substr(from, to - from);
  }

  cvn_cli_entry cli_entry{};
};

// The package file exists, but the settings name no package directory, so it must stay unread. The
// document still carries an empty firmwares element.
TEST_F(Firmware, WithoutSettingsNothingIsReadOrLogged) {
  write_firmware("[vx5]\nversion=1\nfile=a.rom\n");
  load(std::string("[general]\nfirmware_url_prefix=http://127.0.0.1/fw\n") + ONE_PHONE);
  EXPECT_EQ(cvo_container_count(firmware_registry), 0);
  EXPECT_EQ(show(), "No firmware package is loaded.\n");
  EXPECT_EQ(firmware_part("vx5"), "<firmwares>\n</firmwares>\n");
  EXPECT_TRUE(cvtest::log_find_containing(-1, "firmware").empty());
  EXPECT_EQ(cvtest::cli_usage("moravi_phones show firmware"), "Usage moravi_phones show firmware\n");
}

TEST_F(Firmware, ListingAndDocuments) {
  // The second `file` line replaces the first, the upper-case key is accepted and the unknown one
  // is ignored.
  write_firmware("[vx5]\nVERSION=2.0\nfile=old.rom\nfile=vx5.rom\nother=x\n[vx3]\nversion=1.9\n");
  load(firmware_general() + ONE_PHONE);
  ASSERT_EQ(cvo_container_count(firmware_registry), 2);
  std::string out = show();
  EXPECT_EQ(out.rfind("--- Firmware Package Settings ---\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("Phone Model:vx5\nFirmware Version:2.0\nURL:http://127.0.0.1/fw/vx5.rom\nFile:" + package_dir() +
                     "vx5.rom\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Phone Model:vx3\nFirmware Version:1.9\nURL:\nFile:\n\n"), std::string::npos) << out;

  // A package without a file is neither listed nor required.
  const std::string list =
      "<firmwares>\n<firmware model=\"vx5\" version=\"2.0\" url=\"http://127.0.0.1/fw/vx5.rom\" />\n"
      "</firmwares>\n";
  // The model matches in any case. Only a model whose package has a file gets the required
  // setting; vx3 and the empty model get the bare list.
  EXPECT_EQ(firmware_part("VX5"),
            list + "<setting id=\"firmware_required\" version=\"2.0\" url=\"http://127.0.0.1/fw/vx5.rom\" />\n");
  EXPECT_EQ(firmware_part("vx3"), list);
  EXPECT_EQ(firmware_part(""), list);
}

TEST_F(Firmware, ReloadReconcilesWithTheFile) {
  write_firmware("[vx5]\nversion=1\nfile=a.rom\n[vx3]\nversion=1\nfile=b.rom\n");
  load(firmware_general() + ONE_PHONE);
  // This reference is taken before the reload that drops vx3, to show that removal from the
  // registry does not free a record still in use.
  phone_ref<phone_firmware> held(phone_firmware_find("vx3"));
  ASSERT_TRUE(held);

  // Sections differing only in case make one record, spelled and filled as the later one.
  write_firmware("[vx5]\nversion=1\nfile=a.rom\n[VX5]\nversion=2\n[vx7]\nversion=7\nfile=c.rom\n");
  // Leaves two records, VX5 and vx7. The later section has no file, so the URL and flags that came
  // from a.rom must be cleared, not carried over.
  firmware_reload();
  EXPECT_EQ(cvo_container_count(firmware_registry), 2);
  EXPECT_FALSE(phone_ref<phone_firmware>(phone_firmware_find("vx3")));
  phone_ref<phone_firmware> vx5(phone_firmware_find("vx5"));
  ASSERT_TRUE(vx5);
  {
    // The inner block ends the lock before firmware_reload runs again below.
    phone_object_lock lock(vx5.get());
    EXPECT_STREQ(vx5->model, "VX5");
    EXPECT_STREQ(vx5->version, "2");
    EXPECT_STREQ(vx5->url, "");
    EXPECT_EQ(vx5->flags, 0u);
  }
  // A removed record stays valid for its holder.
  EXPECT_STREQ(held->model, "vx3");

  // The file gone: a warning, and nothing left.
  std::string path = package_dir() + "moravi_phones_firmware.conf";
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Cleared so that the count of one covers this reload alone.
  cvtest::log_clear();
  firmware_reload();
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Could not load firmware package config file " + path + "\n"), 1u);
  EXPECT_EQ(cvo_container_count(firmware_registry), 0);
}

// Each limit is one below the field size, leaving room for the terminator. The URL would be 20 +
// 4090 = 4110 characters and keeps the first 4095.
TEST_F(Firmware, LongValuesAreCutToTheirFields) {
  std::string file(4090, 'f');
  std::string model(200, 'm');
  write_firmware("[" + model + "]\nversion=" + std::string(300, 'v') + "\nfile=" + file + "\n");
  load(firmware_general() + ONE_PHONE);
  phone_ref<phone_firmware> fw(phone_firmware_find(model.c_str()));  // the lookup is cut the same way
  ASSERT_TRUE(fw);
  phone_object_lock lock(fw.get());
  EXPECT_EQ(strlen(fw->model), 127u);
  EXPECT_EQ(strlen(fw->version), 255u);
  EXPECT_EQ(std::string(fw->file), (package_dir() + file).substr(0, 4095));
  EXPECT_EQ(std::string(fw->url), ("http://127.0.0.1/fw/" + file).substr(0, 4095));
}

// One package is loaded, so these null results do not come from an empty registry.
TEST_F(Firmware, FindRefusesEmptyModels) {
  write_firmware("[vx5]\nversion=1\nfile=a.rom\n");
  load(firmware_general() + ONE_PHONE);
  EXPECT_EQ(phone_firmware_find(nullptr), nullptr);
  EXPECT_EQ(phone_firmware_find(""), nullptr);
  EXPECT_EQ(phone_firmware_find("vx9"), nullptr);
}

// The hash starts at 5381 and, for each character, multiplies by 33 and XORs in the lower-case
// letter. For "a" that is 177573 ^ 97 = 177604, the same as for "A"; records that match regardless
// of case must hash alike.
TEST(FirmwareHash, FoldsCaseAndStaysNonNegative) {
  struct {
    std::string model;
    int hash;
  } cases[] = {
      {"", 5381},
      {"a", (5381 * 33) ^ 'a'},
      {"A", (5381 * 33) ^ 'a'},
      {"vx5", (((5381 * 33) ^ 'v') * 33 ^ 'x') * 33 ^ '5'},
  };
  for (const auto &c : cases) {
    phone_firmware key{};
    cvn_copy_string(key.model, c.model.c_str(), sizeof key.model);
    EXPECT_EQ(firmware_hash_cb(&key, 0), c.hash) << c.model;
  }
  // Long and high-byte models wrap without undefined behaviour and hash to a non-negative value
  // unless the value is the one without an absolute value.
  phone_firmware key{};
  // The last byte stays zero from the initialisation, so the model is still a terminated string of
  // 127 characters.
  memset(key.model, '\xff', sizeof key.model - 1);
  int h = firmware_hash_cb(&key, 0);
  EXPECT_TRUE(h >= 0 || h == INT32_MIN);
}

class FirmwareConcurrency : public Firmware {};

// Documents read records while a reload rewrites and removes them.
TEST_F(FirmwareConcurrency, DocumentsDuringReloads) {
  write_firmware("[vx5]\nversion=1\nfile=a.rom\n[vx3]\nversion=1\nfile=b.rom\n");
  load(firmware_general() + ONE_PHONE);
  std::thread reloader([&] {
    for (int i = 0; i < 50; ++i) {
      // Both versions keep vx5 with a file, so its required setting has to be in every document,
      // with version 1 or 2. Meanwhile vx3 comes and goes. Writing and reloading in the same
      // thread means a reload never reads a half-written file.
      write_firmware(i % 2 ? "[vx5]\nversion=1\nfile=a.rom\n" : "[vx5]\nversion=2\nfile=a.rom\n[vx3]\nversion=1\n");
      firmware_reload();
    }
  });
  for (int i = 0; i < 50; ++i) {
    std::string part = firmware_part("vx5");
    // These are EXPECT checks because an ASSERT would return with the thread still joinable, which
    // ends the process.
    EXPECT_EQ(part.rfind("<firmwares>\n", 0), 0u);
    EXPECT_NE(part.find("<setting id=\"firmware_required\" version=\""), std::string::npos) << part;
  }
  // Must come before TearDown, which releases the registry the thread is using.
  reloader.join();
}

}  // namespace
