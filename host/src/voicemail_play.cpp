// Playing a stored voicemail message on a call: the store finds the message, the caller's
// callback plays its sound file.
#include <stdlib.h>

#include <memory>
#include <string>

#include "corvane/voicemail.h"

namespace {

struct snapshot_deleter {
  void operator()(cvn_vm_mailbox_snapshot *s) const { cvn_vm_mailbox_snapshot_destroy(s); }
};

// A message number in base 10, or -1 when the text is not one.
long parse_number(const char *text) {
  if (!text || *text < '0' || *text > '9') return -1;
  char *end = nullptr;
  const unsigned long long n = strtoull(text, &end, 10);
  return *end || n > 0x7fffffffULL ? -1 : static_cast<long>(n);
}

}  // namespace

extern "C" {

int cvn_vm_msg_play(struct cvn_channel *chan, const char *mailbox, const char *context, const char *folder,
                    const char *msg_num, cvn_vm_msg_play_cb cb) {
  const long number = parse_number(msg_num);
  if (!chan || !cb || !folder || !*folder || number < 0) return -1;
  std::unique_ptr<cvn_vm_mailbox_snapshot, snapshot_deleter> snap(
      cvn_vm_mailbox_snapshot_create(mailbox, context, folder, 0, 0, 1));
  if (!snap) return -1;
  std::string file;
  int duration = -1;
  for (int f = 0; f < CVN_VM_FOLDER_COUNT && duration < 0; ++f)
    for (const cvn_vm_msg_snapshot *m = snap->folders[f]; m; m = m->next)
      if (m->msg_number == static_cast<unsigned long>(number)) {
        file = m->sound_file;
        duration = atoi(m->duration);
        break;
      }
  if (duration < 0) return -1;
  // The store is not held while the message plays: a call may play for minutes.
  snap.reset();
  return cb(chan, file.c_str(), duration) < 0 ? -1 : 0;
}

}  // extern "C"
