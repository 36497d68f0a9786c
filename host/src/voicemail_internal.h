// Host-private: the voicemail store's mailbox list, deposits and folder names, for its CLI
// commands, the configuration service that reads voicemail.conf, and the test API.
#pragma once

#include <string>
#include <vector>

#include "corvane/config.h"

namespace corvane {

// The context of a mailbox named without one.
inline constexpr const char *VM_DEFAULT_CONTEXT = "default";
// The spool directory of sound files, inside the data directory.
inline constexpr const char *VM_SPOOL_DIR = "voicemail";

// Replaces the known mailboxes by those of a voicemail.conf: every entry of every section but
// "general" and "zonemessages" is a mailbox of the context the section names.
void vm_mailboxes_configure(cvn_config *cfg);
void vm_mailboxes_clear(void);
bool vm_mailbox_exists(const std::string &mailbox, const std::string &context);

// The index of a folder name (any case), or -1.
int vm_folder_index(const char *name);

// Records a message dated now in a folder of a mailbox, with a silent sound file of `seconds`
// seconds; its number is the lowest unused in that folder. 0 with `number` set, or -1 (nothing
// recorded) when the mailbox or folder does not exist or the store cannot be written.
int vm_deposit(const std::string &mailbox, const std::string &context, int folder, int seconds,
               const std::string &callerid, unsigned *number);

// Splits "mailbox@context" at its first "@" (no "@": the default context).
void vm_split_address(const std::string &address, std::string *mailbox, std::string *context);

// The store's tables, spool directory and CLI commands; the host service starts and stops them.
int vm_store_start(const std::string &data_dir);
void vm_store_stop(void);
int vm_cli_register(void);
void vm_cli_unregister(void);

}  // namespace corvane
