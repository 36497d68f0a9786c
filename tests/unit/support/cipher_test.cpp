// The phone's cipher toolkit against vectors computed outside it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "cert_factory.h"
#include "fake_server.h"
#include "phone_cipher.h"

namespace {

using namespace phone_support;

std::string hex_of(const uint8_t *p, size_t n) { return hex_encode(std::string(reinterpret_cast<const char *>(p), n)); }

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(n));
  return s;
}

constexpr msg_salt kSalt = {1, 2, 3, 4, 5, 6, 7, 8};

// Vector from the command-line tool: password "password", salt 0102030405060708, SHA-1.
TEST(PhoneCipher, DerivationMatchesKnownVector) {
  derived_key_iv k = derive_key_iv("password", kSalt);
  EXPECT_EQ(hex_of(k.key.data(), k.key.size()), "37EBD7B0DDA7CBC993A9DE9962E1DC25");
  EXPECT_EQ(hex_of(k.iv.data(), k.iv.size()), "51EF134D19E96E7CE1FA3EADB854DCB5");
  EXPECT_EQ(base64_encode(aes_encrypt(k, "hello world")), "gANSR2OAKQxl6Qls3s1Kew==");
}

// Binary passwords (zero bytes included, the common password's 40 bytes) against the library's
// own derivation.
TEST(PhoneCipher, DerivationMatchesLibraryForBinaryPasswords) {
  std::string with_zeros("\0a\0b\0", 5);
  for (const std::string &pw : {std::string(), with_zeros, random_bytes(40), random_bytes(100)}) {
    msg_salt salt = random_salt();
    derived_key_iv mine = derive_key_iv(pw, salt);
    derived_key_iv lib = fake_server_test::server_key(pw, salt);
    EXPECT_EQ(mine.key, lib.key);
    EXPECT_EQ(mine.iv, lib.iv);
  }
}

TEST(PhoneCipher, AesRoundTripAndLengths) {
  derived_key_iv k = derive_key_iv(random_bytes(40), random_salt());
  for (size_t n : {0u, 1u, 15u, 16u, 40u, 901u}) {
    std::string plain = random_bytes(n);
    std::string ct = aes_encrypt(k, plain);
    EXPECT_EQ(ct.size(), 16 * (n / 16 + 1)) << n;
    EXPECT_EQ(aes_decrypt(k, ct), plain) << n;
  }
  std::string ct = aes_encrypt(k, "some text");
  EXPECT_FALSE(aes_decrypt(k, ct.substr(0, 15)));
  // A wrong key never recovers the text; now and then its output happens to end in valid padding,
  // so only the text is compared.
  auto wrong = aes_decrypt(derive_key_iv("other", kSalt), ct);
  EXPECT_TRUE(!wrong || *wrong != "some text");
}

TEST(PhoneCipher, Base64MatchesLibraryAndRoundTrips) {
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes = random_bytes(n);
    std::string lib(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(lib.data()),
                              reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(n));
    lib.resize(static_cast<size_t>(len));
    EXPECT_EQ(base64_encode(bytes), lib) << n;
    EXPECT_EQ(base64_decode(lib), bytes) << n;
  }
  EXPECT_EQ(base64_decode("aGVs\r\nbG8="), "hello");
  for (const char *bad : {"abc", "ab=c", "a===", "ab==ab==", "ab$d", "=abc"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(PhoneCipher, HexAndSaltTexts) {
  EXPECT_EQ(hex_encode(std::string("\x0a\x1b\xff", 3)), "0A1BFF");
  EXPECT_EQ(hex_decode("0a1BfF"), std::string("\x0a\x1b\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("12x4"));
  EXPECT_EQ(salt_text(kSalt), "0102030405060708");
  EXPECT_EQ(parse_salt("0102030405060708"), kSalt);
  EXPECT_FALSE(parse_salt("01020304050607"));
  EXPECT_FALSE(parse_salt("01020304050607080"));
}

TEST(PhoneCipher, OneShotHeaderIsAFreshStreamUnderTheSalt) {
  std::string pw = random_bytes(40);
  std::string b64 = encrypt_one_shot(pw, kSalt, "1234");
  EXPECT_EQ(aes_decrypt(fake_server_test::server_key(pw, kSalt), *base64_decode(b64)), "1234");
  EXPECT_EQ(decrypt_one_shot(pw, kSalt, b64), "1234");
  EXPECT_FALSE(decrypt_one_shot(pw, kSalt, "not base64!"));
}

TEST(PhoneCipher, RsaWrapUnwrapWithPhoneKey) {
  cert_factory certs("Cipher Test CA", 1024);
  key_and_cert phone = certs.issue_rsa("phone", 1024);
  std::string secret = random_bytes(40);
  auto wrapped = rsa_wrap_b64(phone.cert_pem, secret);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(base64_decode(*wrapped)->size(), 128u);
  EXPECT_EQ(rsa_unwrap_b64(phone.key_pem, *wrapped), secret);
  EXPECT_FALSE(rsa_unwrap_b64(certs.issue_rsa("other", 1024).key_pem, *wrapped));
  EXPECT_FALSE(rsa_wrap_b64(certs.issue_ec("ec").cert_pem, secret));
}

}  // namespace
