// The phone API front end as a phone reaches it: any body of a CorvaneRequest, with the methods
// registered and a small mailbox behind them, through the credentials line, the XML and JSON
// branches, the voicemail lists and operations and the presence methods.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/lock.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "corvane/voicemail.h"
#include "fuzz_common.h"
#include "phone_handlers.h"
#include "phone_methods.h"
#include "phone_msg.h"
#include "phone_settings.h"
#include "phone_user.h"
#include "phone_users.h"

namespace {

constexpr const char *kPhones =
    "[general]\n[alice]\ntype=phone\nline=6001\nline=6003\npin=1234\n[bob]\ntype=phone\nline=6002\n"
    "[6001]\ntype=line\nmailbox=6001@default\n[6002]\ntype=line\nmailbox=6002\n[6003]\ntype=line\n";
constexpr const char *kVoicemail = "[general]\n[default]\n6001 => 1\n6002 => 2\n";
constexpr const char *kDeposits[] = {"voicemail deposit 6001 INBOX 1 \"Alice & Co\" <1234>",
                                     "voicemail deposit 6001 INBOX 2 5550123", "voicemail deposit 6001 Old 3 Bob <77>",
                                     "voicemail deposit 6001 Work 1 \"Carol", "voicemail deposit 6002 Urgent 1 <9>"};

// The operations grow the mailboxes (forward copies) and the options (add): an input that took
// them past these bounds is followed by a reset, so that a long run neither fills the disk nor
// slows down. An emptied mailbox is filled again.
constexpr int MAX_MESSAGES = 64;
constexpr int MAX_OPTIONS = 32;
constexpr const char *kMailboxes[] = {"6001", "6002"};

cvtest::host_fixture *host = nullptr;

int message_count(const char *mailbox) {
  cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create(mailbox, nullptr, nullptr, 0, 0, 1);
  int n = s ? s->total_msg_num : 0;
  cvn_vm_mailbox_snapshot_destroy(s);
  return n;
}

void empty_mailbox(const char *mailbox) {
  cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create(mailbox, nullptr, nullptr, 0, 0, 1);
  for (int f = 0; s && f < CVN_VM_FOLDER_COUNT; ++f) {
    std::vector<int> numbers;
    for (const cvn_vm_msg_snapshot *m = s->folders[f]; m; m = m->next)
      numbers.push_back(static_cast<int>(m->msg_number));
    if (!numbers.empty())
      cvn_vm_msg_remove(mailbox, nullptr, numbers.size(), cvn_vm_index_to_foldername(f), numbers.data());
  }
  cvn_vm_mailbox_snapshot_destroy(s);
}

void drop_added_options(const char *name) {
  phone_user *user = phone_user_find(name);
  if (!user) return;
  if (cvo_container_count(user->presence_container) > MAX_OPTIONS) {
    std::vector<int32_t> added;
    phone_presence_option_iterator *it = phone_presence_option_iterator_get(user);
    while (phone_presence_option *o = it ? phone_presence_option_iterator_next(it) : nullptr) {
      if (!o->builtin) added.push_back(o->id);
      phone_presence_option_unref(o);
    }
    if (it) phone_presence_option_iterator_destroy(it);
    for (int32_t id : added) phone_presence_option_remove(user, id);
  }
  phone_user_unref(user);
}

void keep_small() {
  bool refill = message_count("6001") == 0;
  for (const char *mailbox : kMailboxes) refill = refill || message_count(mailbox) > MAX_MESSAGES;
  if (refill) {
    for (const char *mailbox : kMailboxes) empty_mailbox(mailbox);
    for (const char *line : kDeposits) cvtest::cli(line);
  }
  drop_added_options("alice");
}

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
  keep_small();
  return 0;
}
