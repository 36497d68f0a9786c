// Host-private: the voicemail store's mailbox list, deposits and folder names, for its CLI
// commands, the configuration service that reads voicemail.conf, and the test API.
#pragma once

#include <string>
#include <vector>

#include "corvane/config.h"

struct sqlite3;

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

// For the message operations: the lowest number unused in a folder (-1 when the store cannot be
// read), run with the database lock held; the sound file of a record.
long long vm_lowest_free_number(sqlite3 *h, const std::string &mailbox, const std::string &context, int folder);
std::string vm_sound_path(long long record_id);

// Injected failures of the message operations, for tests: the `n`th next call of
// cvn_vm_msg_move, cvn_vm_msg_remove or cvn_vm_msg_forward fails with nothing changed (1 = the very
// next); 0 disarms.
void vm_fail_arm(int n);
// Counts one operation call; true when this one is to fail.
bool vm_fail_take(void);

// The store's tables, spool directory and CLI commands; the host service starts and stops them.
int vm_store_start(const std::string &data_dir);
void vm_store_stop(void);
int vm_cli_register(void);
void vm_cli_unregister(void);

}  // namespace corvane
