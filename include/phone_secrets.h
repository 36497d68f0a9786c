// The module's two settings that are not keys of res_moravi_phone.conf: the trusted CA certificate
// and the session-store pass phrase. Neither is ever logged or printed.
#pragma once

#include <string>

// The file in the host's configuration directory holding the PEM certificate of the authority
// that signs the phones' client certificates.
inline constexpr const char *PHONE_CA_CERT_FILE = "moravi_phones_ca.pem";
// The file in the host's data directory holding the session-store pass phrase.
inline constexpr const char *PHONE_STORE_KEY_FILE = "moravi_phones_store.key";
inline constexpr int PHONE_STORE_PASSPHRASE_LEN = 40;

// The base64 text of the CA certificate file (empty when the file is missing or unreadable, or
// larger than 2047 bytes). A file that cannot serve as the CA certificate (those, and a text that
// is no PEM certificate) is logged as an error naming it and the reason.
std::string phone_ca_cert_b64(void);
// Reads the CA certificate file only to log, as phone_ca_cert_b64 does, why it cannot serve.
void phone_ca_cert_check(void);

// The session-store pass phrase: read from its file, or, when the file does not exist, created
// with 40 random printable characters (mode 0600). Returns 0, or -1 when neither worked.
int phone_store_passphrase(std::string &out);
