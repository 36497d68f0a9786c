// Host-private: the voicemail store's mailbox list, deposits and folder names, for its CLI
// commands, the configuration service that reads voicemail.conf, and the test API.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvane/config.h"

struct sqlite3;

namespace corvane {

// The context of a mailbox named without one.
inline constexpr const char *VM_DEFAULT_CONTEXT = "default";
// The spool directory of sound files, inside the data directory.
inline constexpr const char *VM_SPOOL_DIR = "voicemail";

// How many messages one folder of a mailbox may hold, unless voicemail.conf says otherwise (a
// whole number from 1 to VM_MAXMSG_CEILING, as `maxmsg`).
inline constexpr int VM_DEFAULT_MAXMSG = 1000;
inline constexpr int VM_MAXMSG_CEILING = 100000;

// Replaces the known mailboxes by those of a voicemail.conf: every entry of every section but
// "general" and "zonemessages" is a mailbox of the context the section names. An entry's value is
// "PIN,name,email,pager,options", the options "key=value" pairs apart by "|"; its `maxmsg` option,
// else `maxmsg` of [general], else VM_DEFAULT_MAXMSG is its limit a folder. A limit that cannot
// be used is logged with the one used instead.
void vm_mailboxes_configure(cvn_config *cfg);
void vm_mailboxes_clear(void);
bool vm_mailbox_exists(const std::string &mailbox, const std::string &context);
// The limit a folder of a mailbox, or -1 when there is no such mailbox.
int vm_mailbox_limit(const std::string &mailbox, const std::string &context);

// The index of a folder name (any case), or -1.
int vm_folder_index(const char *name);

// Records a message dated now in a folder of a mailbox, with a silent sound file of `seconds`
// seconds; its number is the lowest unused in that folder. 0 with `number` set, or -1 (nothing
// recorded) when the mailbox or folder does not exist, the folder is full, or the store cannot be
// written.
int vm_deposit(const std::string &mailbox, const std::string &context, int folder, int seconds,
               const std::string &callerid, unsigned *number);

// Splits "mailbox@context" at its first "@" (no "@": the default context).
void vm_split_address(const std::string &address, std::string *mailbox, std::string *context);

// For the message operations, run with the database lock held: the `count` lowest numbers unused
// in a folder, ascending, and how many messages it holds, found in one pass over its numbers;
// false when the store cannot be read.
bool vm_free_numbers(sqlite3 *h, const std::string &mailbox, const std::string &context, int folder, size_t count,
                     std::vector<long long> *numbers, long long *held);
// True when `held` messages and `adding` more fit a folder whose limit is `limit`; otherwise logs
// that the folder is full.
bool vm_folder_has_room(const std::string &mailbox, const std::string &context, int folder, int limit, long long held,
                        size_t adding);

// The spool of sound files (voicemail_spool.cpp). Opening it makes the directory; the path of a
// record's sound file; a new silent recording of `seconds` seconds, or a copy of a recording,
// each durable once written (false with nothing left when it cannot be made); a sync of the
// directory after names were added or removed (false, logged, when it fails); and the removal of
// every sound file whose record id is not in `named`, with the directory synced, giving how many
// went.
int vm_spool_open(const std::string &data_dir);
std::string vm_sound_path(long long record_id);
bool vm_sound_write_silence(const std::string &path, int seconds);
bool vm_sound_copy(const std::string &from, const std::string &to);
bool vm_spool_sync(void);
size_t vm_spool_sweep(const std::unordered_set<long long> &named);

// Injected failures of the message operations, for tests: the `n`th next call of
// cvn_vm_msg_move, cvn_vm_msg_remove or cvn_vm_msg_forward fails with nothing changed (1 = the very
// next); 0 disarms.
void vm_fail_arm(int n);
// Counts one operation call; true when this one is to fail.
bool vm_fail_take(void);

// The store's tables, spool directory and CLI commands; the host service starts and stops them.
// Starting sweeps away the sound files that no record names and logs how many there were.
int vm_store_start(const std::string &data_dir);
void vm_store_stop(void);
int vm_cli_register(void);
void vm_cli_unregister(void);

}  // namespace corvane
