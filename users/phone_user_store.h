// Where the phones and lines live: the two name-keyed containers, the one way into and out of
// them, and what this subsystem keeps on each phone and line beyond the fields the others read
// (the configuration run's marks, the fill mark of a phone's slots, the mailbox requests read
// while a run goes on). Only the files of this folder include it; the other subsystems reach
// phones and lines through the lookups of phone_user.h.
#pragma once

#include <cstdint>

#include "corvane/object.h"
#include "phone_container_walk.h"
#include "phone_user.h"
#include "scoped_lock.h"

// Serialises every configuration run, every replacement of a kept copy and every link and unlink
// of a phone or line. Re-entrant; its place in the lock order is in docs/architecture.md.
extern phone_mutex users_cfg_lock;

struct phone_user_index_entry;
struct phone_line_index_entry;

// Every phone is made as this record (phone_user_create); the others see its phone_user part.
struct phone_user_record : phone_user {
  // The number of the last configuration run that saw the phone's section (0: none yet); a
  // phone the current run has not seen by its end is dropped.
  uint32_t confirmed_run PHONE_GUARDED_BY(users_cfg_lock);
  // In the container: set and cleared only together with the link and the unlink.
  bool linked PHONE_GUARDED_BY(users_cfg_lock);
  // The slots of `lines` from this index up are all zero bytes, so resets and comparisons of the
  // slots stop here instead of touching all of them. Under the phone's lock, with the slots.
  uint8_t lines_used;
  // The phone's entry in the indexes of phone_user_index.h while it is linked, else none. Set and
  // cleared with both the phone's lock and the index lock held.
  phone_user_index_entry *index_entry;
};

// Every line is made as this record (phone_line_create); the others see its phone_line part.
struct phone_line_record : phone_line {
  // The number of the last configuration run that confirmed the line (0: none yet); a line the
  // current run has not confirmed by its end is dropped.
  uint32_t confirmed_run PHONE_GUARDED_BY(users_cfg_lock);
  // Its place among the lines that run confirmed, in the order it did.
  uint32_t run_index PHONE_GUARDED_BY(users_cfg_lock);
  bool linked PHONE_GUARDED_BY(users_cfg_lock);
  // Under the line's lock: the run that first changed the mailbox (0: none), and the mailbox as
  // it was before that change (a text of the line's pool, or none for the empty text). Requests
  // read it instead of `mailbox` while that run goes on.
  uint32_t mailbox_run;
  const char *mailbox_before_run;
  // The line's entry in the index of extensions while it is linked, else none; as a phone's.
  phone_line_index_entry *index_entry;
};

inline phone_user_record *phone_user_record_of(phone_user *u) { return static_cast<phone_user_record *>(u); }
inline phone_line_record *phone_line_record_of(phone_line *l) { return static_cast<phone_line_record *>(l); }

// ---- The containers ----

// Creates both containers: 0, or -1 with neither made.
int phone_user_store_create(void);
// Releases both; their objects go with their last references.
void phone_user_store_release(void);
// Whether the containers exist (between phone_users_init and phone_users_shutdown).
bool phone_user_store_ready(void);

// Walks over every phone and every line (empty when the containers do not exist).
phone_container_walk<phone_user> phone_user_walk(void);
phone_container_walk<phone_line> phone_line_walk(void);
int phone_user_count(void);
int phone_line_count(void);
// The host's callback walk over the phones, as cvo_callback gives it (a new reference to the
// first match, or none with OBJ_NODATA), except that it never unlinks: OBJ_UNLINK is not passed on.
void *phone_user_search(int flags, cvo_callback_fn *cb, void *arg);

// Links a new phone or line (the container takes a reference of its own). False when it could not
// be linked or an object of its name is linked already: names are unique among linked objects.
bool phone_user_link(phone_user *u);
bool phone_line_link(phone_line *l);
// The only way out of the containers: unlinks under users_cfg_lock, held across the unlink and
// its mark, so that no configuration run meets the object half unlinked; the container's
// reference goes. False when it was not linked. The caller holds a reference and no phone or
// line lock (users_cfg_lock comes first).
bool phone_user_unlink(phone_user *u);
bool phone_line_unlink(phone_line *l);

int phone_user_hash_cb(const void *obj, int flags);
int phone_line_hash_cb(const void *obj, int flags);
int phone_user_cmp_cb(void *obj, void *arg, int flags);
int phone_line_cmp_cb(void *obj, void *arg, int flags);
// The name hash of both containers (case-insensitive, non-negative except INT32_MIN).
int32_t phone_name_hash(const char *name);

// ---- A phone's line slots (the caller holds the phone's lock) ----

// How many slots may hold anything: from this index up every slot is zero bytes.
size_t phone_user_slots_used(const phone_user *u);
// Frees every slot.
void phone_user_slots_clear(phone_user *u);
// Fills the first free slot with `name` and `flags`; false when every slot is taken.
bool phone_user_slot_append(phone_user *u, const char *name, uint32_t flags);
// Either re-indexes the phone when it changes slot 0 outside a configuration run, as the field
// writes below do.

// ---- The fields the indexes of phone_user_index.h follow (the caller holds the object's lock) ----

// Each sets the field and, outside a configuration run, re-indexes the object at once (a run
// re-indexes what it changed itself). A last response URI re-indexes the phone at once always.
void phone_user_mac_write(phone_user *u, const char *mac);
void phone_user_last_uri_write(phone_user *u, const char *uri);
void phone_line_exten_write(phone_line *l, const char *exten);

// ---- A line's mailbox (the caller holds the line's lock) ----

// Sets the mailbox. While a run goes on, the mailbox it replaces is kept for requests the first
// time the run changes it.
void phone_line_mailbox_write(phone_line *l, const char *mailbox);
// The mailbox a request sees: the line's own, or, while a run that has changed it goes on, the
// one before that run. Never none.
const char *phone_line_mailbox_read(phone_line *l);
