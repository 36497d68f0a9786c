// Certificates made for test phones verify exactly where they should.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cert_factory.h"
#include "phone_cipher.h"

namespace {

using namespace phone_support;

std::string subject_cn(const std::string &pem) {
  BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return {};
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return cn;
}

class CertFactory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new cert_factory("Factory Test CA", 1024); }
  static void TearDownTestSuite() { delete certs_; }
  static cert_factory *certs_;
};
cert_factory *CertFactory::certs_ = nullptr;

TEST_F(CertFactory, ChainsVerifyOnlyAgainstTheirOwnCa) {
  const std::string &ca = certs_->ca().cert_pem;
  EXPECT_TRUE(cert_verifies(ca, ca));
  key_and_cert rsa = certs_->issue_rsa("phone-rsa", 1024);
  key_and_cert ec = certs_->issue_ec("phone-ec");
  key_and_cert stranger = certs_->issue_from_other_ca("phone-x", 1024);
  key_and_cert expired = certs_->issue_rsa("phone-old", 1024, {-30, -1});
  key_and_cert sibling = certs_->issue_rsa_for_key_of("phone-rsa-2", rsa);
  EXPECT_TRUE(cert_verifies(ca, rsa.cert_pem));
  EXPECT_TRUE(cert_verifies(ca, ec.cert_pem));
  EXPECT_FALSE(cert_verifies(ca, stranger.cert_pem));
  EXPECT_TRUE(cert_verifies(certs_->other_ca().cert_pem, stranger.cert_pem));
  EXPECT_FALSE(cert_verifies(ca, expired.cert_pem));
  EXPECT_EQ(subject_cn(rsa.cert_pem), "phone-rsa");
  // A certificate of its own on the same key.
  EXPECT_TRUE(cert_verifies(ca, sibling.cert_pem));
  EXPECT_NE(sibling.cert_pem, rsa.cert_pem);
  EXPECT_EQ(subject_cn(sibling.cert_pem), "phone-rsa-2");
  EXPECT_EQ(sibling.key_pem, rsa.key_pem);
  EXPECT_NE(rsa.key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST_F(CertFactory, CaSettingIsBase64OfPem) {
  EXPECT_EQ(base64_decode(certs_->ca_pem_base64()), certs_->ca().cert_pem);
  EXPECT_EQ(certs_->ca_pem_base64().find('\n'), std::string::npos);
}

TEST_F(CertFactory, PrivateFilesAreOwnerOnly) {
  char tmpl[] = "/tmp/phone-certs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/phone.key";
  write_private_file(path, certs_->ca().key_pem);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), certs_->ca().key_pem);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
