// Sequences of phone parts fed through the receive queue to the read path. The input is a list
// of parts separated by a line "--"; each part is header lines "Name: value", an empty line and
// the body. One session, "fuzz-session" with a fixed common password, exists, so parts can get
// past the session check, be gathered, joined and decrypted.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "corvane/message.h"
#include "corvane/object.h"
#include "corvane_testing.h"
#include "corvane_testing_msg.h"
#include "fuzz_common.h"
#include "phone_msg.h"
#include "phone_network_handler2.h"
#include "phone_session.h"
#include "phone_settings.h"

namespace {

constexpr time_t T0 = 1700000000;

void fuzz_session_destroy(void *obj) { static_cast<phone_session *>(obj)->~phone_session(); }

bool set_up() {
  cvn_mutex_init(&module_cfg_lock);
  cvtest::clock_set(T0);
  if (phone_sessions_create() != 0 || phone_network_handler2_init() != 0) return false;
  void *mem = cvo_alloc(sizeof(phone_session), fuzz_session_destroy);
  if (!mem) return false;
  auto *s = new (mem) phone_session();
  cvn_copy_string(s->session_id, "fuzz-session", sizeof s->session_id);
  s->contact.reset(strdup("sip:fuzz@127.0.0.1"));
  unsigned char key[PHONE_COMMON_PASSWORD_LEN];
  for (int i = 0; i < PHONE_COMMON_PASSWORD_LEN; i++) key[i] = static_cast<unsigned char>(i * 7);
  phone_crypto_set_key_material(&s->crypto, key, PHONE_COMMON_PASSWORD_LEN);
  s->created = s->last_activity = T0;
  cvo_link(phone_sessions_container(), s);
  cvo_ref(s, -1);
  return true;
}

// One part: header lines, an empty line, the body.
cvn_msg *make_part(const std::string &text) {
  cvn_msg *m = cvn_msg_alloc();
  if (!m) return nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    cvn_msg_set_var(m, name.c_str(), value.c_str());
  }
  if (pos < text.size()) cvn_msg_set_body(m, "%s", text.substr(pos).c_str());
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  static const bool ready = set_up();
  if (!ready) return 0;
  cvtest::clock_set(T0);
  phone_msg_incoming_create();

  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= input.size();) {
    size_t sep = input.find("\n--\n", pos);
    if (sep == std::string::npos) sep = input.size();
    parts.push_back(input.substr(pos, sep - pos).c_str());
    pos = sep + 4;
  }
  for (const std::string &p : parts) {
    if (cvn_msg *m = make_part(p)) cvn_msg_send(m, "moravi_phone:fuzz", nullptr);
    while (phone_network_handler2_queued() > 0) phone_msg_incoming_unref(phone_msg_incoming_read(0));
  }
  phone_msg_incoming_release();
  cvtest::msg_records_clear();
  return 0;
}
