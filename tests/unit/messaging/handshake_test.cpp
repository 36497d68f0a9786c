// The certificate handshake through the read path: the answer's fields, the common password
// and the refusals.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

#include "corvane/logger.h"
#include "msg_fixture.h"
#include "phone_message.h"
#include "phone_protocol.h"
#include "phone_session.h"

namespace {

using msg_path_test::header_list;
using msg_path_test::MsgPath;

// A self-signed certificate of a 6144-bit RSA key: its wrapped password (768 bytes) would need
// 1024 base64 characters, one more than the header holds.
constexpr const char *kOversizedKeyCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIHHzCCBAegAwIBAgIUC3ooAZcycdMGqMWwqaHju6gM1SgwDQYJKoZIhvcNAQEL\n"
    "BQAwHjEcMBoGA1UEAwwTb3ZlcnNpemVkIHBob25lIGtleTAgFw0yNjEyMjcxMjE2\n"
    "MDdaGA8yMTI2MTIwMzEyMTYwN1owHjEcMBoGA1UEAwwTb3ZlcnNpemVkIHBob25l\n"
    "IGtleTCCAyIwDQYJKoZIhvcNAQEBBQADggMPADCCAwoCggMBAKUEMUpJFFH76nPS\n"
    "UcY9Slj1P2d1b087KRd1msCFx8WPGGkc52EqGYQesZAq3bi/8ZFWWyNAeXoaF+9Z\n"
    "pKclZkVBJxIYRcN9CSL3NywU5fi3TXcKjfDhe7MlskO4L4m3TO4M4VorkTn1UQrs\n"
    "Umqu5T+lc2AyMhCA4bW4gNStA6PQwhPrQ7eAcWkqRTctYXG7hi/TWOKozALWziiJ\n"
    "RvrTdTpiEiZYpka8ldeuyjF5S7JAfpt/+Lg8UwBFMqRlDAmz5QfTEu0EYdn4NlDC\n"
    "NUTJ2lXzM/30uZSp2dYpV6fKAHTY1SRaOYAJuTwXqnpvH6MP1pp6JNsia4pmOhLJ\n"
    "Bz+RfNFeWRTzmKLTW6L93R1ch0yXz03qsFM1/h2+jBrJcv0O8QNodmTfaNtv/TPV\n"
    "jFtERIQJF4uwlcJatFoWlQxQ0YIENBZTaIlJYAFupNIiZkM6WH2bXFNhT/uW0DKv\n"
    "IqbwedkagGvpwCJD4y2cneRZPZyGgOwXqkvjDLJw+NDEwBWpOHkd8PYDhqFNEFpD\n"
    "U9dytei1nPMs/5cfGl2/Eu0NVAu1zkIYP2zSl4gahZvNMrRcCXZsiqqjBBRhsTHp\n"
    "ymrGciDxuUbtEIkTmXM+A3nHjCmiznfVp1VV4XNf9cS3JE/P9BRky6zDzWUxV9an\n"
    "pz+/K9voR46w7ezroJTMs337lZMQIQhSQ/DrnrAbB9Ve8cMxE/oV1LPllkF4Fi7p\n"
    "dajM87aJOEiMfpsS8s4KiK9r46VRYUjAU+0sCbUc2iLd6yu4gTsHKVThdCkp2SuW\n"
    "EXRiHW1XC1qSWpuPB2EjyJj+wneyo84u1hUhWmYqVs72Lr0cBOdczqBntLm8UZYl\n"
    "5uiua8pfmWe1X64JuyMvKlr4NlbUz4VBotXI8E9bdwMjAF5K8BhlyROoNx68I9xX\n"
    "3CpEoAcyagZjJGx+CnY8yGTW66f6bAG8ScCUeyNgT3Cg/5P5zqX0bV+QSizDcPSU\n"
    "LdlG4d0eRBXGIi4qVPgdnebkXB15x0Xp3kW6CSdns0Mof2eXXwIDAQABo1MwUTAd\n"
    "BgNVHQ4EFgQUNTyzPaFW7pOrD3hswVHcm+X3BdEwHwYDVR0jBBgwFoAUNTyzPaFW\n"
    "7pOrD3hswVHcm+X3BdEwDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOC\n"
    "AwEAiNkuHBpOE9ujIstNBmPPaKsMQoGo64hK3b72Ecj5+z5GPGQTm4zzE4jrBmo9\n"
    "gFvY5Y/dKi1NRONciAnDdRj+7Aom3IfIBL879rPbymzdrW6AuCXIh5E/IzEte2/f\n"
    "Ujy6lbsuz2nYgxY7Idm7ss+4leQ8xKOQLSbFXEwQbIAyL4+Lf/SZC1qx6igJu6+k\n"
    "FqbuQvmaLvhHNl2y2UDooEpz2K1R2WbUaVVjggS0zFhrh+kTNxvECiYDsQKfTTC8\n"
    "TnD7bKglEnALpibr9RorsxDYuEqyB4Zep8Z9RVMA39ZN/YlmE9P56i5ZHOGSOh8F\n"
    "94LBl7UHzF4uclzv2r1zz3yeEpcjIITKw1piN6vsOhfnyAx/CxjvaHBojMMWFCNQ\n"
    "uP9qM077cGC3JJN2Avmwq2x9YB+u2EWxY/pFrz8ssXh0VS/IMJEiwPIJltIAyIRR\n"
    "GkFmsEq1Knpw6bgAuBYHzNvdtQpGajG9JutJx/sCjBrTrIjHk5qUISNqXzO2cC9K\n"
    "wa4YmOeNPxv5H4Oi/lVTssF9vi+aBY57yTGsJM+7Pc9/at/0AmAdVDxE+2UPkkiq\n"
    "U0PAxdxsBFMVVYY9mBujXDTOD5E2JAE2U9ug5khoU2PvLAFXapDIHqiZcIwze/M2\n"
    "wa+WP1aaYeiFPPixXTDet+8cuAHIdQIfmKgi6hWgDCLeNK3iM6UR3YFrZUZ8pU+O\n"
    "8MFsK1x+o1BE7nMZbIVE3VC4ciFfd9aed6c6lDOPiVXwNpRco5VvbVBtxF0qYJgd\n"
    "coZZJPxGKPo8EHmGR5dQJOy8W5GEhTFEKPwfV+uiUXgCBCfb9riFmMxbjcwcfZKB\n"
    "uRml2rk0MEsJqRZu0jlUJcAYrm7eLXX2RGpB1wL8qFmCtY2ypA6vuFw6Yo2XjEl5\n"
    "ZwbmbmaShCWto9jzK/LoQY636sa05f16PG8PGFxpp0aCOl3/WuEMRxXZ/uq60h6F\n"
    "LnupNYjykccyH6ozKU6KCCQsLGrwKHcTsdnjRlSqSlirUQet/oB/zLFm+lAMgVAR\n"
    "aFij\n"
    "-----END CERTIFICATE-----\n";

constexpr const char *kInvalid = "Session could not be created due to invalid credentials\n";

// Sends certificates through the same read path as other messages. The answer is queued rather
// than returned, so tests either wait for it or use drain() before they check that none came.
class HandshakeTest : public MsgPath {
 protected:
  // Injects one handshake request with the given body as the certificate. The read must return
  // null whether the certificate is accepted or refused, because a handshake is dealt with inside
  // the reader and not handed to the caller. Without with_id the ID header is left out altogether,
  // not sent empty.
  void send_handshake(const std::string &body, bool with_id = true) {
    header_list h = {{PHONE_HDR_REQUEST_TYPE, "handshake"},
                     {PHONE_HDR_MAC, msg_path_test::kMac},
                     {PHONE_HDR_CONTACT, msg_path_test::kContact}};
    if (with_id) h.push_back({PHONE_HDR_ID, "hs-id"});
    inject(h, body);
    EXPECT_EQ(read(), nullptr);
  }
  // Reads once more after a marker part that names no session, so every earlier part was handled.
  void drain() {
    // A configuration request without a session is dropped and gets no timeout answer, so the
    // marker adds nothing to outgoing() and leaves the counts of the tests intact.
    inject({{PHONE_HDR_REQUEST_TYPE, PHONE_REQ_CONFIG}, {PHONE_HDR_CONTACT, msg_path_test::kContact}});
    EXPECT_EQ(read(300), nullptr);
  }
};

TEST_F(HandshakeTest, AnswerCarriesSessionPasswordRequirementsAndServerCertificate) {
  send_handshake(phone_support::test_certs().rsa_phone.cert_pem);
  // The answer is queued separately from the read, so the test waits for it before looking at the
  // records.
  ASSERT_TRUE(cvtest::wait_queued(1, 5000));
  auto parts = outgoing();
  ASSERT_EQ(parts.size(), 1u);
  const auto &a = parts[0];
  std::vector<std::string> names;
  for (const auto &v : a.vars) names.push_back(v.name);
  // Comparing the whole list fixes the order of the headers and also fails when an extra one
  // appears.
  std::vector<std::string> expected = {PHONE_HDR_RESPONSE_TYPE, PHONE_HDR_RESPONSE_URI, PHONE_HDR_TOKEN_AUTH,
                                       PHONE_HDR_USERLIST_AUTH, PHONE_HDR_PASSWORD,     PHONE_HDR_SESSION,
                                       PHONE_HDR_SEQUENCE,      PHONE_HDR_ID,           PHONE_HDR_FINISHED};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(a.var(PHONE_HDR_RESPONSE_TYPE), PHONE_RESP_HANDSHAKE);
  EXPECT_EQ(a.var(PHONE_HDR_ID), "hs-id");
  EXPECT_EQ(a.body, std::string(PHONE_SERVER_CERT, PHONE_SERVER_CERT_LEN));
  // Nine line breaks and none at the end make ten lines, the last of them unterminated. A
  // certificate constant with a trailing newline would fail here.
  EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '\n'), 9);
  EXPECT_NE(a.body.back(), '\n');

  auto password =
      phone_support::rsa_unwrap_b64(phone_support::test_certs().rsa_phone.key_pem, a.var(PHONE_HDR_PASSWORD));
  ASSERT_TRUE(password);
  ASSERT_EQ(password->size(), 40u);
  // The session is looked up by the ID from the answer, which shows that the ID sent to the phone
  // really leads to a live session.
  phone_session_ref s(session_find(a.var(PHONE_HDR_SESSION).c_str(), nullptr, nullptr));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->crypto.key_material_len, 40);
  // Built with an explicit length because the password is binary and may contain zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s->crypto.key_material), 40), *password);
  EXPECT_STREQ(s->mac.get(), msg_path_test::kMac);
  EXPECT_STREQ(s->contact.get(), "sip:00AABBCCDDEE@127.0.0.1:5062");
}

// In these rows 0x08 puts "mac" first, 0x01 adds "user", 0x02 "pass" and 0x04 "configpass", so
// 0x0b (8 + 2 + 1) reads "mac,user,pass". With no flag set the token list falls back to "user".
// For the user list, 0x11 gives "configpass"; the other rows give "none" where 0x01 is set and
// "disabled" where it is not.
TEST_F(HandshakeTest, RequirementsFollowTheFlagWordTable) {
  struct flags_case {
    unsigned flags;
    const char *token;
    const char *userlist;
  } cases[] = {
      {0x01, "user", "none"},       {0x03, "user,pass", "none"},     {0x05, "user,configpass", "none"},
      {0x08, "mac", "disabled"},    {0x0b, "mac,user,pass", "none"}, {0x0d, "mac,user,configpass", "none"},
      {0x11, "user", "configpass"}, {0x00, "user", "disabled"},
  };
  for (const auto &c : cases) {
    // A bare session is enough here: set_auth_requirements is called directly with the flags
    // filled in, without a handshake or a certificate.
    phone_session s;
    s.auth_flags = static_cast<int>(c.flags);
    phone_msg_outgoing_ptr m(phone_msg_outgoing_alloc());
    set_auth_requirements(m.get(), &s);
    EXPECT_STREQ(m->token_auth_requirements, c.token) << c.flags;
    EXPECT_STREQ(m->userlist_auth_requirements, c.userlist) << c.flags;
  }
}

TEST_F(HandshakeTest, WithoutIdTheAnswerHasNoIdHeader) {
  send_handshake(phone_support::test_certs().rsa_phone.cert_pem, false);
  // The ASSERT also guarantees that the first record indexed below exists.
  ASSERT_TRUE(cvtest::wait_queued(1, 5000));
  EXPECT_FALSE(outgoing()[0].has_var(PHONE_HDR_ID));
}

TEST_F(HandshakeTest, RefusedCertificatesGetNoAnswer) {
  // Each row is a certificate that must not lead to an answer. session_made separates two stages:
  // most rows are refused before a session exists, while the elliptic-curve certificate passes
  // verification, gets its session and fails when the common password has to be encrypted with an
  // RSA key. The level counts for nothing in rows without an extra warning.
  struct refusal_case {
    const char *name;
    std::string body;
    const char *extra_warning;  // logged before the common line, or nullptr
    int level;
    bool session_made;
  } cases[] = {
      {"other authority", phone_support::test_certs().stranger.cert_pem, nullptr, 0, false},
      {"empty body", "", "No client certificate was provided \n", CVN_LOG_NOTICE, false},
      {"not a certificate", "garbage", "clientCert null", CVN_LOG_WARNING, false},
      {"512-bit RSA key", phone_support::test_certs().factory.issue_rsa("weak-phone", 512).cert_pem, nullptr, 0, false},
      {"1023-bit RSA key", phone_support::test_certs().factory.issue_rsa("weak-phone", 1023).cert_pem, nullptr, 0,
       false},
      {"elliptic-curve key", phone_support::test_certs().ec_phone.cert_pem,
       "failed to get rsa during common password generation \n", CVN_LOG_WARNING, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::log_clear();
    // Checks compare against the count taken here, so sessions that already exist, such as one
    // left by an earlier row, don't matter.
    int sessions_before = phone_sessions_count();
    send_handshake(c.body);
    // A refusal queues nothing that could be waited for, so the test makes sure the handshake has
    // been handled before it looks for a missing answer.
    drain();
    EXPECT_TRUE(outgoing().empty());
    EXPECT_EQ(phone_sessions_count(), sessions_before + (c.session_made ? 1 : 0));
    if (c.extra_warning) {
      EXPECT_EQ(cvtest::log_count(c.level, c.extra_warning), 1u);
    }
    // Exactly one of the two closing messages is expected: invalid credentials before the session,
    // or the password error after it.
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, kInvalid), c.session_made ? 0u : 1u);
    EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Error generating common pass during handshake \n"),
              c.session_made ? 1u : 0u);
  }
}

// The other side of the limit from the refusal table: 1023 bits are refused there, and 1024 must
// be answered here.
TEST_F(HandshakeTest, ShortestAcceptedRsaKeyHas1024Bits) {
  send_handshake(phone_support::test_certs().factory.issue_rsa("edge-phone", 1024).cert_pem);
  drain();
  EXPECT_EQ(outgoing().size(), 1u);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, kInvalid), 0u);
}

TEST_F(HandshakeTest, KeyWhoseWrappedPasswordWouldNotFitIsRefusedLikeANonRsaKey) {
  phone_session s;
  // A length of -1 tells OpenSSL to read the constant up to its terminator. The BIO merely reads
  // that memory and is freed by the unique_ptr.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kOversizedKeyCert, -1), BIO_free);
  // The session takes ownership of the parsed certificate. Placing it there directly skips
  // verification, which would otherwise stand between this self-signed certificate and the size
  // check.
  s.client_x509.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(s.client_x509);
  phone_msg_outgoing_ptr m(phone_msg_outgoing_alloc());
  EXPECT_EQ(set_common_password(m.get(), &s), -1);
  // After the failure neither side keeps half a secret: the message has no password and the
  // session no key material.
  EXPECT_STREQ(m->password, "");
  EXPECT_EQ(s.crypto.key_material_len, 0);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "failed to get rsa during common password generation \n"), 1u);
}

// Returning phones present the same certificate bytes again: each handshake is verified anew, so a
// known good certificate keeps opening sessions and a known refused one keeps being refused.
TEST_F(HandshakeTest, ACertificateSeenBeforeIsVerifiedAgain) {
  const std::string good = phone_support::test_certs().rsa_phone.cert_pem;
  // Issued once, outside the loop, so every round presents the very same bytes.
  const std::string stranger = phone_support::test_certs().factory.issue_from_other_ca("returning stranger").cert_pem;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Iterates over pointers so that the address can tell below which certificate is in use.
    for (const std::string *cert : {&good, &stranger}) {
      // Cleared before each handshake, so the counts below belong to that one alone.
      cvtest::msg_records_clear();
      cvtest::log_clear();
      int sessions_before = phone_sessions_count();
      send_handshake(*cert);
      drain();
      bool accepted = cert == &good;
      EXPECT_EQ(outgoing().size(), accepted ? 1u : 0u);
      EXPECT_EQ(phone_sessions_count(), sessions_before + (accepted ? 1 : 0));
      EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, kInvalid), accepted ? 0u : 1u);
    }
  }
}

}  // namespace
