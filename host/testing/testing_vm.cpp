// The host's test API for the voicemail store.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "corvane/voicemail.h"
#include "corvane_testing_vm.h"
#include "voicemail_internal.h"

namespace cvtest {

// Flattens a snapshot of the mailbox into one "folder-number:callerid" text per message, folder by
// folder in index order; a snapshot that cannot be created gives the same empty list as an empty
// mailbox.
std::vector<std::string> vm_messages(const std::string &address) {
  std::string mailbox, context;
  corvane::vm_split_address(address, &mailbox, &context);
  std::vector<std::string> out;
  cvn_vm_mailbox_snapshot *s = cvn_vm_mailbox_snapshot_create(mailbox.c_str(), context.c_str(), nullptr, 0, 0, 1);
  if (!s) return out;
  for (int f = 0; f < CVN_VM_FOLDER_COUNT; ++f)
    for (const cvn_vm_msg_snapshot *m = s->folders[f]; m; m = m->next)
      out.push_back(std::string(m->folder_name) + "-" + std::to_string(m->msg_number) + ":" + m->callerid);
  // The texts in out are copies, so they outlive the snapshot.
  cvn_vm_mailbox_snapshot_destroy(s);
  return out;
}

std::vector<std::string> vm_sound_files(const std::string &data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened yields no entries instead of throwing.
  for (const auto &e : std::filesystem::directory_iterator(data_dir + "/" + corvane::VM_SPOOL_DIR, ec))
    out.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

void vm_fail_nth(int n) { corvane::vm_fail_arm(n); }
// Same call as vm_fail_nth(0).
void vm_fail_clear(void) { corvane::vm_fail_arm(0); }

}  // namespace cvtest
