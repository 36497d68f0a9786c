// The indexes through which a token request finds its phone without walking every phone: the
// linked phones by their primary line's name, by their MAC address and by their last response
// URI, and the linked lines by their extension. Each answers as the walk of the phones container
// would, first phone first: the indexes keep each phone's place in that walk (its bucket, then
// when it was linked).
//
// An object enters at its link and leaves at its unlink (phone_user_model.cpp). In between, what
// it is indexed under follows its fields: a write of a primary line's name, a MAC address or an
// extension outside a configuration run re-indexes the object at once; within a run, build_user
// re-indexes a phone once its section is applied, and the run re-indexes each line it confirmed
// where its last section of the module's file leaves it, or before the run ends; a write of a
// last response URI re-indexes the phone at once. Answers are exact between runs; a request that
// meets a run sees each phone as it was before its section or after it, and each line as the
// last finished run left it or as the run leaves it.
//
// The indexes have a lock of their own, a leaf lock: nothing else is taken while it is held.
#pragma once

#include <vector>

#include "phone_ref.h"
#include "phone_user.h"

// ---- Keeping the indexes (phone_user_model.cpp and the run) ----

// Enters a phone or line just linked; the caller holds users_cfg_lock (links are serialised, so
// the order of entries is the order of links) and no lock of the object.
void phone_user_index_add(struct phone_user *u);
void phone_line_index_add(struct phone_line *l);
// Takes a phone or line out before its unlink; same locks as the add.
void phone_user_index_remove(struct phone_user *u);
void phone_line_index_remove(struct phone_line *l);
// Indexes a linked phone under its current primary line name, MAC address and last response URI
// (a line under its current extension); nothing for an object that is not linked. The caller
// holds the object's lock.
void phone_user_index_update(struct phone_user *u);
void phone_line_index_update(struct phone_line *l);

// ---- Asking them (users/phone_tokens.cpp) ----

// The first phone in walk order whose primary line exists and is named `username` (cut as every
// name lookup cuts it) or has `username` as its extension, both ignoring case; a new reference,
// or none.
struct phone_user *phone_user_index_first_by_line(const char *username);
// The first phone in walk order whose MAC address equals `mac` ignoring case; none for an empty
// one.
struct phone_user *phone_user_index_first_by_mac(const char *mac);
// Every phone whose last response URI is `uri` (byte for byte, not empty), in walk order.
std::vector<phone_ref<phone_user>> phone_user_index_at_uri(const char *uri);
