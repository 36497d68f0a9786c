/* The host's voicemail store: the mailboxes of voicemail.conf, each with twelve folders of
 * messages. Message records live in the host database and their sound files in the data
 * directory; a message keeps its number within its folder until it leaves that folder. A folder
 * holds at most its mailbox's limit of messages (`maxmsg` of voicemail.conf, 1000 by default). */
#ifndef CORVANE_VOICEMAIL_H
#define CORVANE_VOICEMAIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Folders by index: 0 INBOX, 1 Old, 2 Work, 3 Family, 4 Friends, 5 to 9 Cust1 to Cust5,
 * 10 Deleted, 11 Urgent. */
#define CVN_VM_FOLDER_COUNT 12

/* One message of a snapshot. Its texts belong to the snapshot. */
struct cvn_vm_msg_snapshot {
  struct cvn_vm_msg_snapshot *next; /* the next message of the same folder list */
  unsigned int msg_number;          /* stable within its folder; the lowest free number from 0 */
  const char *folder_name;          /* the host's name of its folder */
  const char *callerid;             /* as recorded, e.g. "Name" <number> */
  const char *origdate;             /* the date it was recorded, as text */
  const char *duration;             /* its length in seconds, as text */
  const char *sound_file;           /* the path of its sound file */
};

/* The messages of one mailbox at one moment, one ordered list per folder index. */
struct cvn_vm_mailbox_snapshot {
  int total_msg_num; /* the messages in all lists */
  int folder_msg_num[CVN_VM_FOLDER_COUNT];
  struct cvn_vm_msg_snapshot *folders[CVN_VM_FOLDER_COUNT];
};

/* A snapshot of the mailbox `mailbox`@`context` (context NULL or "" means "default"), or NULL
 * when there is no such mailbox, `folder` names no folder, or the store cannot be read. With
 * `folder` NULL or "" it holds every folder; otherwise only that folder (its name matched without
 * regard to case). Each list is sorted by date (`by_date` 1) or by number (0), ascending or
 * descending (`descending` 1); equal dates fall back to the number. `reserved` is passed as 1.
 * Free it with cvn_vm_mailbox_snapshot_destroy. */
struct cvn_vm_mailbox_snapshot *cvn_vm_mailbox_snapshot_create(const char *mailbox, const char *context,
                                                               const char *folder, int descending, int by_date,
                                                               int reserved);
/* Frees a snapshot; NULL is accepted. Returns NULL. */
struct cvn_vm_mailbox_snapshot *cvn_vm_mailbox_snapshot_destroy(struct cvn_vm_mailbox_snapshot *snapshot);

/* Operations on stored messages. Mailboxes and folders are named as for a snapshot (context NULL
 * or "" means "default"; folder names in any case); messages by their numbers in the named folder.
 * Each call is one transaction: when the mailbox, a folder or one of the numbers is unknown, or
 * the store cannot be written, it fails with nothing changed. A message that arrives in a folder
 * takes the lowest number unused there when the call begins, the messages of one call in the
 * order given. */

/* Moves messages `old_msg_ids[0..num_msgs)` from `oldfolder` to `newfolder` of one mailbox and
 * fills `new_msg_ids` (in the same order) with their numbers in `newfolder`; a message moved into
 * the folder it is in keeps its number. A move is not held to the limit of `newfolder`. 0, or -1
 * with nothing changed or filled in. */
int cvn_vm_msg_move(const char *mailbox, const char *context, size_t num_msgs, const char *oldfolder,
                    const int *old_msg_ids, const char *newfolder, int *new_msg_ids);

/* Deletes messages `msgs[0..num_msgs)` of `folder`, records and sound files. 0, or -1 with nothing
 * deleted. */
int cvn_vm_msg_remove(const char *mailbox, const char *context, size_t num_msgs, const char *folder, const int *msgs);

/* Copies messages `msg_ids[0..num_msgs)` of `from_folder` of one mailbox into `to_folder` of
 * another (or the same), each copy with a sound file of its own name (recordings never change, so
 * it may share the original's bytes), and replaces each entry of `msg_ids` by its copy's number.
 * With `delete_old` non-zero the originals are deleted in the same transaction. 0, or -1 with
 * nothing copied, deleted or replaced; also when `to_folder` would hold more than its limit. */
int cvn_vm_msg_forward(const char *from_mailbox, const char *from_context, const char *from_folder,
                       const char *to_mailbox, const char *to_context, const char *to_folder, size_t num_msgs,
                       int *msg_ids, int delete_old);

struct cvn_channel;
/* Plays a message's sound file on a call: `file` is its path, `duration` its length in seconds.
 * Returns what the playback gave (negative for a failure). */
typedef int (*cvn_vm_msg_play_cb)(struct cvn_channel *chan, const char *file, int duration);
/* Finds message `msg_num` (base 10) of `folder` (any case) of `mailbox`@`context` (context NULL or
 * "" means "default") and plays it with `cb` on the call. 0 when the message was found and `cb`
 * gave 0 or more, -1 otherwise. */
int cvn_vm_msg_play(struct cvn_channel *chan, const char *mailbox, const char *context, const char *folder,
                    const char *msg_num, cvn_vm_msg_play_cb cb);

/* The host's name of a folder index, or NULL outside 0 to 11. */
const char *cvn_vm_index_to_foldername(int index);

#ifdef __cplusplus
}
#endif

#endif
