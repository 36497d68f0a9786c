// Requests of each type as a phone sends them in normal use.
#include "phone_client.h"

namespace phone_support {

namespace {

// Leaves the other fields at their defaults, so a request built on this is encrypted, has one part
// and gets a fresh id unless the caller changes it before sending.
phone_request typed(std::string_view type) {
  phone_request r;
  r.type = std::string(type);
  return r;
}

}  // namespace

phone_request make_ping() { return typed("PingRequest"); }

// The user name goes as an ordinary header, the PIN and config password as secrets. An empty user
// adds no header, whereas a PIN that is given but empty still adds one.
phone_request make_token_request(std::string_view user, std::optional<std::string> pin,
                                 std::optional<std::string> config_password) {
  phone_request r = typed("TokenRequest");
  if (!user.empty()) r.headers.emplace_back(std::string(hdr::username), std::string(user));
  if (pin) r.secrets.emplace_back(std::string(hdr::password), *pin);
  if (config_password) r.secrets.emplace_back(std::string(hdr::config_password), *config_password);
  return r;
}

phone_request make_config_request(std::string_view token) {
  phone_request r = typed("ConfigRequest");
  r.secrets.emplace_back(std::string(hdr::config_token), std::string(token));
  return r;
}

// Without a token the header is left out altogether; make_config_request adds it even for an empty
// token.
phone_request make_verify_request(std::optional<std::string> token) {
  phone_request r = typed("VerifyRequest");
  if (token) r.secrets.emplace_back(std::string(hdr::config_token), *token);
  return r;
}

phone_request make_file_request(std::string_view name) {
  phone_request r = typed("FileRequest");
  r.body = "file://" + std::string(name);
  return r;
}

phone_request make_userlist_request(std::optional<std::string> config_password) {
  phone_request r = typed("UserlistRequest");
  if (config_password) r.secrets.emplace_back(std::string(hdr::config_password), *config_password);
  return r;
}

phone_request make_api_request(std::string_view document) {
  phone_request r = typed("CorvaneRequest");
  r.body = std::string(document);
  return r;
}

// The credentials form the first line of the body, so they are encrypted together with the
// document. User "anna" with PIN "1234" gives "X-Moravi-AppServer-Digest-Auth=anna:1234"; without
// a PIN the colon goes too.
phone_request make_api_call(std::string_view user, std::optional<std::string> pin, std::string_view document) {
  std::string credentials = "X-Moravi-AppServer-Digest-Auth=" + std::string(user);
  if (pin) credentials += ":" + *pin;
  return make_api_request(credentials + "\r\n" + std::string(document));
}

}  // namespace phone_support
