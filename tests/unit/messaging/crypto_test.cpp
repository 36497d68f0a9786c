// The cipher helpers against a key derivation computed here from raw SHA-1, and the edge cases of
// set_hex and the one-shot base64 decryption.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "corvane_testing.h"
#include "phone_crypto.h"
#include "phone_cipher.h"

namespace {

// Both halves are 16 bytes: the AES-128 key and the CBC initialisation vector, which is one block
// long.
struct key_iv {
  std::array<unsigned char, 16> key, iv;
};

// D1 = SHA-1(K || S), D2 = SHA-1(D1 || K || S); key D1[0..15]; IV D1[16..19] || D2[0..11].
key_iv derive(const std::string &k, const unsigned char salt[8]) {
  // The salt is appended with an explicit length because it is raw binary; a constructor that
  // looks for a terminator would stop at a zero byte.
  std::string ks = k + std::string(reinterpret_cast<const char *>(salt), 8);
  unsigned char d1[20], d2[20];
  SHA1(reinterpret_cast<const unsigned char *>(ks.data()), ks.size(), d1);
  std::string d1ks = std::string(reinterpret_cast<char *>(d1), 20) + ks;
  SHA1(reinterpret_cast<const unsigned char *>(d1ks.data()), d1ks.size(), d2);
  key_iv r;
  // The key takes bytes 0 to 15 of the first digest and the IV starts with its last 4, which uses
  // up all 20. The other 12 IV bytes come from the second digest, whose last 8 stay unused.
  memcpy(r.key.data(), d1, 16);
  memcpy(r.iv.data(), d1 + 16, 4);
  memcpy(r.iv.data() + 4, d2, 12);
  return r;
}

// Runs AES-128-CBC straight through OpenSSL, with its default padding, as the reference the
// helpers are compared with. It shares no code with them, so a mistake in their derivation can't
// cancel itself out here.
std::string aes(const key_iv &k, const std::string &in, bool enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data(), enc ? 1 : 0);
  // Padding adds between 1 and 16 bytes when encrypting, so 32 spare bytes are enough for the
  // final block.
  std::string out(in.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(c, reinterpret_cast<unsigned char *>(out.data()), &n,
                   reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  int ok = EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  // When the final step fails, m is not counted and the result keeps just what the update wrote.
  out.resize(ok == 1 ? static_cast<size_t>(n + m) : static_cast<size_t>(n));
  return out;
}

std::string hex(const unsigned char *b, size_t n) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  // The high half of the byte comes first: 0x0A becomes "0A", with its leading zero kept.
  for (size_t i = 0; i < n; i++) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}

// A 40-byte common password with zero bytes in it.
std::string common_password() {
  std::string p;
  // The first byte is 0 (i = 0), so code that took the password for a C string would see an empty
  // one. Later values wrap: i = 7 gives 259 % 256 = 3.
  for (int i = 0; i < 40; i++) p += static_cast<char>((i * 37) % 256);
  return p;
}

// Gives each test its own context holding the 40-byte password and a newly drawn salt. Tests that
// need a context without a key, or with another one, declare their own beside it.
class PhoneCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::log_clear();
    std::string p = common_password();
    phone_crypto_set_key_material(&ctx, reinterpret_cast<const unsigned char *>(p.data()), 40);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a salt
    // being set.
    ASSERT_EQ(phone_crypto_new_salt(&ctx), 1);
  }
  // Runs init, update and final on the shared ctx, under whatever salt it holds at that moment; a
  // test that derives the key itself must read ctx.salt before drawing another. The final block is
  // written at offset n, right after the update's output, and the 32 spare bytes hold the padding.
  std::string encrypt(const std::string &plain) {
    std::vector<unsigned char> out(plain.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(phone_crypto_encrypt_init(&ctx), 1);
    phone_crypto_encrypt_update(reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()),
                                out.data(), &n, &ctx);
    phone_crypto_encrypt_final(out.data() + n, &m, &ctx);
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n + m));
  }
  phone_crypto_ctx ctx;
};

// The plain text has 54 bytes, so the cipher text is three full blocks and a padded fourth, 64
// bytes in all. Equality therefore checks key, IV, chaining and padding together.
TEST_F(PhoneCrypto, EncryptionMatchesIndependentDerivation) {
  const std::string plain = "<config>lines</config> and more than one block of text";
  std::string cipher = encrypt(plain);
  EXPECT_EQ(cipher, aes(derive(common_password(), ctx.salt), plain, true));
}

// Update returns the number of bytes it wrote: 40 bytes hold two whole blocks, which gives 32. The
// 8 left over wait for the final step, which pads them to one block of 16.
TEST_F(PhoneCrypto, FortyBytesGiveThirtyTwoThenSixteen) {
  std::string p = common_password();
  unsigned char out[64];
  int n = 0, m = 0;
  ASSERT_EQ(phone_crypto_encrypt_init(&ctx), 1);
  EXPECT_EQ(phone_crypto_encrypt_update(reinterpret_cast<const unsigned char *>(p.data()), 40, out, &n, &ctx), 32);
  EXPECT_EQ(n, 32);
  EXPECT_EQ(phone_crypto_encrypt_final(out + n, &m, &ctx), 16);
  EXPECT_EQ(m, 16);
}

TEST_F(PhoneCrypto, ContextWithoutKeyRefusesToEncrypt) {
  phone_crypto_ctx empty;
  unsigned char out[64];
  // A marker value: the checks below want -1 from each step and n still 7, so a refused call must
  // not touch the length.
  int n = 7;
  EXPECT_EQ(phone_crypto_encrypt_init(&empty), -1);
  EXPECT_EQ(phone_crypto_encrypt_update(reinterpret_cast<const unsigned char *>("abc"), 3, out, &n, &empty), -1);
  EXPECT_EQ(phone_crypto_encrypt_final(out, &n, &empty), -1);
  EXPECT_EQ(n, 7);
}

TEST_F(PhoneCrypto, StepwiseDecryptionReversesEncryption) {
  std::string cipher = encrypt("hello phone");
  unsigned char out[64];
  int n = 0, m = 0;
  ASSERT_EQ(phone_crypto_decrypt_init(&ctx), 1);
  phone_crypto_decrypt_update(reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size()),
                              out, &n, &ctx);
  phone_crypto_decrypt_final(out + n, &m, &ctx);
  // The split between update and final is left open; the sum n + m must give the 11 bytes back
  // with the padding removed.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n + m)), "hello phone");
}

TEST_F(PhoneCrypto, DecryptB64RoundTripsAndWrongKeyStillReportsDecrypted) {
  std::string plain(100, 'x');
  std::string b64 = phone_support::base64_encode(encrypt(plain));
  std::string salt = hex(ctx.salt, 8);
  // Large enough for the result: 100 bytes encrypt to 112, and base64 text is longer still, which
  // leaves room for the plain text and its terminator.
  std::vector<char> out(b64.size(), 'Q');
  EXPECT_EQ(phone_crypto_decrypt_b64(salt.c_str(), b64.c_str(), out.data(), static_cast<int>(out.size()), &ctx), 1);
  EXPECT_EQ(std::string(out.data()), plain);
  // Worth checking because set_hex zeroes the characters it reads, as a later test shows; handing
  // it the caller's own string would destroy the salt text.
  EXPECT_EQ(std::string(salt), hex(ctx.salt, 8)) << "caller's salt text is not altered";

  phone_crypto_ctx other;
  phone_crypto_set_key_material(&other, reinterpret_cast<const unsigned char *>("another key"), 11);
  // A result of 1 means that decryption was carried out, not that the key was right. Callers can't
  // use it to detect a wrong key; here just the text differs.
  EXPECT_EQ(phone_crypto_decrypt_b64(salt.c_str(), b64.c_str(), out.data(), static_cast<int>(out.size()), &other), 1);
  EXPECT_NE(std::string(out.data()), plain);
}

TEST_F(PhoneCrypto, DecryptB64WithoutKeyDecryptsNothing) {
  std::string b64 = phone_support::base64_encode(encrypt("secret"));
  phone_crypto_ctx empty;
  char out[64];
  // The fill shows that the call itself writes the terminator: with a salt but no key the buffer
  // must become an empty string, not keep its old bytes.
  memset(out, 'Q', sizeof(out));
  EXPECT_EQ(phone_crypto_decrypt_b64("0011223344556677", b64.c_str(), out, sizeof(out), &empty), 0);
  EXPECT_STREQ(out, "");
}

// All rows return 0, as nothing is decrypted. A salt with an empty text leaves the buffer as it
// was, while an empty or null salt means plain text, which is copied and cut to size - 1
// characters: "abc" into 3 bytes gives "ab" and the terminator.
TEST_F(PhoneCrypto, DecryptB64PlainAndEmptyCases) {
  struct {
    const char *salt, *text;
    int size;
    int result;
    const char *out;
  } cases[] = {
      {"0011223344556677", "", 16, 0, "untouched"},
      {"", "abc", 16, 0, "abc"},
      {nullptr, "abc", 16, 0, "abc"},
      {"", "abc", 3, 0, "ab"},
  };
  for (const auto &c : cases) {
    char out[16];
    strcpy(out, "untouched");
    EXPECT_EQ(phone_crypto_decrypt_b64(c.salt, c.text, out, c.size, &ctx), c.result) << c.text;
    EXPECT_STREQ(out, c.out) << c.text;
  }
}

TEST_F(PhoneCrypto, DecryptB64OfGarbageStaysInsideTheBuffer) {
  const char *texts[] = {"AAAA", "!!!!", "QUJDREVGR0hJSktMTU5PUA==", "QUJD", "////////////////////////"};
  for (const char *t : texts) {
    for (int size : {1, 2, 5, 17, 64}) {
      // The buffer has exactly the size passed in and starts without a zero byte, so a terminator
      // found later was written by the call and lies within bounds. With size 1 the sole byte must
      // be that terminator.
      std::vector<char> out(static_cast<size_t>(size), 'Q');
      int r = phone_crypto_decrypt_b64("0011223344556677", t, out.data(), size, &ctx);
      EXPECT_EQ(r, 1);
      EXPECT_NE(memchr(out.data(), '\0', out.size()), nullptr) << t << " " << size;
    }
  }
}

// One context carries many operations in turn, in both directions and under fresh salts: each one
// is keyed anew and matches the independent derivation, and an operation cut short by a padding
// that does not check out leaves nothing behind for the next.
TEST_F(PhoneCrypto, ReusedContextKeysEveryOperationAnew) {
  const std::string plain = "a reply of more than one block, for a phone that keeps its session";
  // Rounds 4, 9, 14 and 19 take the failing branch. The rounds after the first three of them show
  // that the context still encrypts and decrypts correctly.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(phone_crypto_new_salt(&ctx), 1);
    std::string cipher = encrypt(plain);
    ASSERT_EQ(cipher, aes(derive(common_password(), ctx.salt), plain, true));
    std::vector<unsigned char> out(cipher.size() + 32);
    int n = 0, m = 0;
    ASSERT_EQ(phone_crypto_decrypt_init(&ctx), 1);
    if (round % 5 == 4) {  // a cut last block, which no padding can make whole: the final step fails
      // The cipher text is a multiple of 16 bytes long, so dropping one leaves an incomplete last
      // block.
      cipher.pop_back();
      phone_crypto_decrypt_update(reinterpret_cast<const unsigned char *>(cipher.data()),
                                  static_cast<int>(cipher.size()), out.data(), &n, &ctx);
      EXPECT_EQ(phone_crypto_decrypt_final(out.data() + n, &m, &ctx), 0);
      // Goes on without any cleanup call, so the next round's init has to cope with the state the
      // failed operation left.
      continue;
    }
    phone_crypto_decrypt_update(reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size()),
                                out.data(), &n, &ctx);
    phone_crypto_decrypt_final(out.data() + n, &m, &ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n + m)), plain);
    EXPECT_EQ(phone_crypto_decrypt_update(out.data(), 16, out.data(), &n, &ctx), -1);  // none runs any more
  }
}

// Salts drawn in a row are never handed out twice, and their text is the 16 upper-case hex digits
// that set_hex reads back.
TEST(PhoneCryptoSalt, FreshEveryTimeAndWrittenAsUpperCaseHex) {
  std::vector<std::string> seen;
  // Collects 100 salts as text. Sorting them afterwards puts equal ones side by side, where
  // adjacent_find would notice them.
  for (int i = 0; i < 100; ++i) {
    phone_crypto_ctx ctx;
    ASSERT_EQ(phone_crypto_new_salt(&ctx), 1);
    char text[2 * PHONE_CRYPTO_SALT_LEN + 1];
    phone_crypto_salt_hex(ctx.salt, text);
    ASSERT_EQ(strlen(text), 16u);
    EXPECT_EQ(strspn(text, "0123456789ABCDEF"), 16u) << text;
    unsigned char back[PHONE_CRYPTO_SALT_LEN];
    // set_hex needs writable text and zeroes what it reads, so it gets a copy; the original is
    // still needed for the duplicate check.
    std::string copy(text);
    ASSERT_EQ(set_hex(copy.data(), back, PHONE_CRYPTO_SALT_LEN), 1);
    EXPECT_EQ(memcmp(back, ctx.salt, PHONE_CRYPTO_SALT_LEN), 0);
    seen.emplace_back(text);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // The values cover digits that are easy to get wrong: 0x00 and 0x09 need a leading zero, and
  // bytes from 0x80 up would come out wrong if treated as signed.
  const unsigned char fixed[PHONE_CRYPTO_SALT_LEN] = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xf0, 0xff};
  char text[2 * PHONE_CRYPTO_SALT_LEN + 1];
  phone_crypto_salt_hex(fixed, text);
  EXPECT_STREQ(text, "00090A7F80ABF0FF");
}

// An odd last digit fills the high half of its byte, so "abc" gives AB C0. A bad character stops
// the reading with result 0, but bytes already read stay: "12x4" gives 12 00. Text shorter than
// the buffer succeeds with zeros behind it. Seventeen digits for 8 bytes are refused with a
// warning before anything is written, while sixteen just fit.
TEST(PhoneCryptoSetHex, Table) {
  struct {
    const char *in;
    int n;
    int result;
    std::vector<unsigned char> out;
    bool warns;
  } cases[] = {
      {"0a1B", 2, 1, {0x0A, 0x1B}, false},
      {"abc", 2, 1, {0xAB, 0xC0}, false},
      {"12x4", 2, 0, {0x12, 0x00}, false},
      {"", 2, 1, {0x00, 0x00}, false},
      {"0123456789abcdef0", 8, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, true},
      {"FFFFFFFFFFFFFFFF", 8, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
  };
  for (const auto &c : cases) {
    cvtest::log_clear();
    std::string text = c.in;
    // Prefilled with 0xEE to tell bytes that set_hex zeroed from bytes it left alone.
    std::vector<unsigned char> out(static_cast<size_t>(c.n), 0xEE);
    EXPECT_EQ(set_hex(text.data(), out.data(), c.n), c.result) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(cvtest::log_count(3, "hex string is too long\n"), c.warns ? 1u : 0u) << c.in;
  }
}

TEST(PhoneCryptoSetHex, ConsumesTheCharactersItRead) {
  std::string text = "12x4";
  unsigned char out[2];
  set_hex(text.data(), out, 2);
  // The offending x is zeroed along with the two digits before it; the 4 survives because reading
  // stopped there.
  EXPECT_EQ(text.substr(0, 3), std::string(3, '\0'));
  EXPECT_EQ(text[3], '4');
}

}  // namespace
