// The phone API front end as a phone reaches it: any body of a CorvaneRequest, with the methods
// registered and a small mailbox behind them, through the credentials line, the XML and JSON
// branches and the voicemail lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane/lock.h"
#include "corvane/strings.h"
#include "fuzz_common.h"
#include "phone_handlers.h"
#include "phone_methods.h"
#include "phone_msg.h"
#include "phone_settings.h"
#include "phone_users.h"

namespace {

constexpr const char *kPhones =
    "[general]\n[alice]\ntype=phone\nline=6001\nline=6003\npin=1234\n[bob]\ntype=phone\nline=6002\n"
    "[6001]\ntype=line\nmailbox=6001@default\n[6002]\ntype=line\nmailbox=6002\n[6003]\ntype=line\n";
constexpr const char *kVoicemail = "[general]\n[default]\n6001 => 1\n6002 => 2\n";
constexpr const char *kDeposits[] = {"voicemail deposit 6001 INBOX 1 \"Alice & Co\" <1234>",
                                     "voicemail deposit 6001 INBOX 2 5550123", "voicemail deposit 6001 Old 3 Bob <77>",
                                     "voicemail deposit 6001 Work 1 \"Carol", "voicemail deposit 6002 Urgent 1 <9>"};

cvtest::host_fixture *host = nullptr;

void tear_down() {
  phone_method_internal_api_unregister();
  phone_methods_release();
  phone_users_shutdown();
  delete host;  // stops the host and removes its directories
}

bool set_up() {
  cvn_mutex_init(&module_cfg_lock);
  host = new cvtest::host_fixture();
  host->write_config("voicemail.conf", kVoicemail);
  host->write_config(PHONE_CONFIG_FILE, kPhones);
  if (!host->start() || phone_users_init(PHONE_CONFIG_FILE) || phone_methods_create_xml() ||
      phone_methods_create_json())
    abort();
  phone_method_internal_api_register();
  for (const char *line : kDeposits) cvtest::cli(line);
  atexit(tear_down);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  fuzz_quiet_host();
  phone_msg_incoming request{};
  request.body = cvn_str_create(size + 1);
  cvn_str_append_bytes(&request.body, reinterpret_cast<const char *>(data), size);
  phone_msg_outgoing_ptr reply(phone_msg_outgoing_alloc());
  if (reply) handle_request_corvane(&request, reply.get());
  cvn_str_free(request.body);
  return 0;
}
