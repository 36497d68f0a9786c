// Stored records as the host database hands them back: split with the keys of both record kinds,
// and a session record taken through its whole restore (base64, salt, decryption, key length).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "phone_db_record.h"
#include "phone_session.h"
#include "phone_session_store.h"

namespace {

constexpr const char *kSessionKeys[] = {
    "mac=", "auth_flags=", "data=", "data_len=", "ran=", "contact=", "client_cert="};
constexpr const char *kUserKeys[] = {"last_mac=", "last_uri=", "last_session_id="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  static bool ready = [] {
    phone_sessions_create();
    phone_session_store_init(std::string(40, 'k'));
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);

  std::string copy = text.c_str();
  char *session_vals[7];
  phone_db_record_split(copy.data(), kSessionKeys, 7, 6, session_vals);
  copy = text.c_str();
  char *user_vals[3];
  phone_db_record_split(copy.data(), kUserKeys, 3, -1, user_vals);
  (void)phone_db_field_value(text.c_str());

  // No CA certificate is set, so no session is ever made: everything before it runs.
  copy = text.c_str();
  phone_session_db_restore_entry("fuzz", copy.data());
  return 0;
}
