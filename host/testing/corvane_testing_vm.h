// The host's test API for the voicemail store: what a mailbox holds, and injected failures of the
// message operations.
#pragma once

#include <string>
#include <vector>

namespace cvtest {

// Every message of `address` ("mailbox@context", no "@": the default context) as
// "Folder-number:caller id", folder by folder in index order, by number within a folder; empty
// when there is no such mailbox.
std::vector<std::string> vm_messages(const std::string &address);
// The sound files in the voicemail spool of the data directory, by name.
std::vector<std::string> vm_sound_files(const std::string &data_dir);

// The `n`th next call of cvn_vm_msg_move, cvn_vm_msg_remove or cvn_vm_msg_forward (1 = the very
// next) fails with nothing changed; 0 disarms.
void vm_fail_nth(int n);
void vm_fail_clear(void);

}  // namespace cvtest
