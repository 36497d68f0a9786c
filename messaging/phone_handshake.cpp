// The certificate handshake: a phone sends its client certificate, the module verifies it
// against the trusted CA (through session_alloc), opens a session, draws the 40-byte common
// password and answers with it wrapped under the certificate's RSA key, with the session id, the
// authentication requirements in force and the module's server certificate text.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/strings.h"
#include "corvane/utils.h"
#include "phone_msg.h"
#include "phone_protocol.h"
#include "phone_session.h"
#include "phone_settings.h"
#include "reqresp_parser.h"
#include "scoped_lock.h"

// The module's server certificate as phones receive it in every handshake answer. Phones only
// carry the text along; the module never reads it. It keeps the fixed shape phones expect: ten
// lines, 572 characters, no line break at the end, which leaves the base64 lines 511 characters
// (the encoding's final padding character is omitted).
const char PHONE_SERVER_CERT[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASECFDEQlsbbfPaoEROB+W6j56IIYyk4MAoGCCqGSM49BAMCMEAxDzAN\n"
    "BgNVBAoMBk1vcmF2aTEtMCsGA1UEAwwkTW9yYXZpIFBob25lIENvbmZpZ3VyYXRp\n"
    "b24gQXBwU2VydmVyMB4XDTI2MTIyNzEyMDQ0MFoXDTQ2MTIyMjEyMDQ0MFowQDEP\n"
    "MA0GA1UECgwGTW9yYXZpMS0wKwYDVQQDDCRNb3JhdmkgUGhvbmUgQ29uZmlndXJh\n"
    "dGlvbiBBcHBTZXJ2ZXIwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARdhCdC6WwP\n"
    "RkA5hke57tiqGR8rBSnZ7JX7NO6iFxbkA4qFGehqXnbzScBaT17GxThnnkaLf1s4\n"
    "eHiKH4dJNme1MAoGCCqGSM49BAMCA0gAMEUCIA3hgzdTQE9V3JqIbmA3KQgq5a0a\n"
    "IL0hDMcTLIpvPo3oAiEAifcJZKXtEMFFR/QTMm3Cl4ZdDUxXDj7xarauEw3uyv4\n"
    "-----END CERTIFICATE-----";
static_assert(sizeof(PHONE_SERVER_CERT) - 1 == PHONE_SERVER_CERT_LEN, "server certificate text of fixed length");

namespace {

constexpr const char *INVALID_CREDENTIALS_TEXT = "Session could not be created due to invalid credentials\n";
constexpr const char *COMMON_PASS_ERROR_TEXT = "Error generating common pass during handshake \n";
constexpr const char *NO_PKEY_TEXT = "failed to get pkey during common password generation \n";
constexpr const char *NO_RSA_TEXT = "failed to get rsa during common password generation \n";
// The wrapped password travels as base64 of at most this many characters.
constexpr size_t WRAPPED_B64_MAX = 1023;

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

// The requirement words of the token, in the order phones expect.
struct auth_word {
  unsigned flag;
  const char *word;
};
constexpr auth_word token_words[] = {
    {AUTH_FLAG_MAC, "mac"}, {AUTH_FLAG_USER, "user"}, {AUTH_FLAG_PIN, "pass"}, {AUTH_FLAG_GLOBALPIN, "configpass"}};
constexpr const char *TOKEN_DEFAULT_WORD = "user";
constexpr const char *USERLIST_DISABLED = "disabled";
constexpr const char *USERLIST_GLOBALPIN = "configpass";
constexpr const char *USERLIST_NONE = "none";

// The 40 random bytes, wiped when they go.
struct common_password {
  unsigned char bytes[PHONE_COMMON_PASSWORD_LEN] = {};
  ~common_password() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

int set_common_password(phone_msg_outgoing *msg, phone_session *session) {
  std::unique_ptr<EVP_PKEY, pkey_free> pkey(
      session && session->client_x509 ? X509_get_pubkey(session->client_x509.get()) : nullptr);
  if (!pkey) {
    cvn_log(LOG_WARNING, "%s", NO_PKEY_TEXT);
    return -1;
  }
  // The wrapped form is as long as the modulus; one whose base64 would not fit the header is
  // refused like a key that is not RSA.
  const int wrapped_size = EVP_PKEY_get_size(pkey.get());
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA || wrapped_size <= 0 ||
      (static_cast<size_t>(wrapped_size) + 2) / 3 * 4 > WRAPPED_B64_MAX) {
    cvn_log(LOG_WARNING, "%s", NO_RSA_TEXT);
    return -1;
  }

  common_password pass;
  if (RAND_bytes(pass.bytes, sizeof pass.bytes) != 1) return -1;
  {
    phone_object_lock lock(session);
    phone_crypto_set_key_material(&session->crypto, pass.bytes, PHONE_COMMON_PASSWORD_LEN);
  }

  std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  std::vector<unsigned char> wrapped(static_cast<size_t>(wrapped_size));
  size_t wrapped_len = wrapped.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &wrapped_len, pass.bytes, sizeof pass.bytes) <= 0 || wrapped_len == 0)
    return -1;

  char b64[WRAPPED_B64_MAX + 1];
  cvn_base64encode(b64, wrapped.data(), static_cast<int>(wrapped_len), sizeof b64);
  return cvn_string_field_set(msg, password, b64) == 0 ? 0 : -1;
}

void set_auth_requirements(phone_msg_outgoing *msg, const phone_session *session) {
  const unsigned flags = static_cast<unsigned>(session->auth_flags);
  const char *userlist = USERLIST_DISABLED;
  if (flags & AUTH_FLAG_USER) userlist = (flags & AUTH_FLAG_USERLIST_GLOBALPIN) ? USERLIST_GLOBALPIN : USERLIST_NONE;
  cvn_string_field_set(msg, userlist_auth_requirements, userlist);

  std::string token;
  for (const auth_word &w : token_words) {
    if (!(flags & w.flag)) continue;
    if (!token.empty()) token += ',';
    token += w.word;
  }
  cvn_string_field_set(msg, token_auth_requirements, token.empty() ? TOKEN_DEFAULT_WORD : token.c_str());
}

void handle_handshake_request(phone_msg_incoming *msg) {
  const char *response_uri = phone_msg_incoming_header(msg, PHONE_HDR_RESPONSE_URI);
  const char *id = phone_msg_incoming_header(msg, PHONE_HDR_ID);
  const char *mac = phone_msg_incoming_header(msg, PHONE_HDR_MAC);
  const char *contact = phone_msg_incoming_header(msg, PHONE_HDR_CONTACT);

  std::string contact_copy(contact ? contact : "");
  const char *contact_uri = get_bracketed_uri(contact_copy.data());
  phone_session_ref session(session_alloc(mac, contact_uri, cvn_str_buffer(msg->body), nullptr));
  if (!session) {
    cvn_log(LOG_WARNING, "%s", INVALID_CREDENTIALS_TEXT);
    return;
  }
  phone_msg_outgoing_ptr answer(phone_msg_outgoing_alloc());
  if (!answer) return;
  if (response_uri && *response_uri) cvn_string_field_set(answer.get(), response_uri, response_uri);
  if (id && *id) cvn_string_field_set(answer.get(), id, id);
  cvn_string_field_set(answer.get(), response_type, PHONE_RESP_HANDSHAKE);

  if (set_common_password(answer.get(), session.get()) != 0) {
    cvn_log(LOG_WARNING, "%s", COMMON_PASS_ERROR_TEXT);
    return;
  }
  phone_msg_body_append(answer.get(), PHONE_SERVER_CERT, PHONE_SERVER_CERT_LEN);
  set_auth_requirements(answer.get(), session.get());
  phone_msg_outgoing_send(answer.get(), session->session_id);
}
