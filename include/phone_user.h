// Phones, lines and presence options: the records and every lookup through which the other
// subsystems reach them.
//
// A phone_user is one provisioned desk phone; a phone_line is one SIP line account, shared by
// every phone that lists it. Both are reference-counted host objects with their own recursive
// lock. Every lookup returns a new reference, which the caller releases (phone_ref<> or
// phone_user_unref). Fields are read and written under the object's lock, except `name`, which
// never changes after creation. A phone's lock comes before its lines' (docs/architecture.md).
// The containers that hold them, their linking and unlinking, and what configuration runs keep
// on each object belong to the users subsystem alone (users/phone_user_store.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/object.h"
#include "corvane/strings.h"
#include "phone_ref.h"

// Fixed key fields: at most PHONE_NAME_MAX characters are kept, and every lookup cuts its
// argument the same way, so a longer name finds the object named by its first 127 characters.
inline constexpr int PHONE_NAME_SIZE = 128;
inline constexpr int PHONE_NAME_MAX = PHONE_NAME_SIZE - 1;
inline constexpr int PHONE_USER_LINE_SLOTS = 12;
inline constexpr int PHONE_CONTACT_URL_SIZE = 1024;
inline constexpr unsigned PHONE_CONTAINER_BUCKETS = 257;
inline constexpr unsigned PHONE_PRESENCE_BUCKETS = 57;

// phone_user.flags
#define USER_FLAG_CHANGED 0x2u  // the line slots changed in this run: reconfigure after it

// phone_user_line_slot.flags
#define SLOT_FLAG_EXTERNAL 0x1u  // filled by the `external_line` option

// phone_line.flags
#define LINE_FLAG_NO_REGISTER 0x1u  // the phone must not register this line
#define LINE_FLAG_EXTERNAL 0x4u     // created by an `external_line` option; never changes

// Parking transfer types of phone_user.parking_transfer_type.
enum phone_parking_transfer {
  PARKING_TRANSFER_UNSET = 0,
  PARKING_TRANSFER_ATTENDED = 1,
  PARKING_TRANSFER_BLIND = 2,
};

struct phone_user_line_slot {
  char name[PHONE_NAME_SIZE];  // the line's name; empty when the slot is free
  uint32_t flags;              // SLOT_FLAG_*
};

// One `contact` option of a phone, in file order; owned by the phone.
struct phone_contact {
  char url[PHONE_CONTACT_URL_SIZE];
  struct phone_contact *next;
};

struct phone_user {
  char name[PHONE_NAME_SIZE];  // section name (or database key when restored); container key
  // What a configuration run reads and writes on every phone lies together after the name.
  struct phone_contact *contact_head;
  struct phone_contact *contact_tail;
  // Records of the contact list a reset let go, taken again by the contacts the phone's section
  // adds next instead of fresh allocations; freed with the phone.
  struct phone_contact *contact_spare;
  struct cvo_container *presence_container;  // phone_presence_option by id
  uint32_t ntp_resync;                       // 0: not set
  int32_t web_ui_enabled;
  int32_t blf_unused_linekeys;
  int32_t parking_transfer_type;  // phone_parking_transfer
  // USER_FLAG_*; changed only by configuration runs (which are serialised), inside their walks.
  uint8_t flags;
  CVN_DECLARE_STRING_FIELDS(CVN_STRING_FIELD(config_file);  // a file sent instead of the built configuration document
                            CVN_STRING_FIELD(full_name); CVN_STRING_FIELD(timezone); CVN_STRING_FIELD(ntp_server);
                            CVN_STRING_FIELD(ringtone); CVN_STRING_FIELD(blf_contact_group);
                            CVN_STRING_FIELD(pin);  // login PIN: compared byte for byte, never logged or printed
                            // `mac`: colons removed; compared without regard to case. Written only
                            // by the users subsystem, which indexes phones by it.
                            CVN_STRING_FIELD(mac); CVN_STRING_FIELD(parking_exten); CVN_STRING_FIELD(vx3_logo_file);
                            CVN_STRING_FIELD(vx5_logo_file); CVN_STRING_FIELD(vx7_logo_file);
                            // The phone's last location; survives configuration runs. Written only
                            // by the users subsystem, which indexes phones by `last_uri`.
                            CVN_STRING_FIELD(last_mac); CVN_STRING_FIELD(last_uri); CVN_STRING_FIELD(last_session_id););
  // Filled from slot 0 upward without gaps: the first free slot ends the list. Slot 0 is the
  // primary line, whose presence provider is the phone's presence. Written only by the users
  // subsystem.
  struct phone_user_line_slot lines[PHONE_USER_LINE_SLOTS];
};

struct phone_line {
  char name[PHONE_NAME_SIZE];  // line name and section name of its SIP account; container key
  // What a configuration run reads and writes on every line lies together after the name.
  uint32_t reregistration_timeout;       // 0: not set
  uint32_t registration_retry_interval;  // 0: not set
  uint32_t registration_max_retries;     // 0: not set
  int32_t mailbox_priority;
  int32_t transport;                                   // 0 UDP, 1 TCP
  int32_t secondary_server_transport;                  // 0 UDP, 1 TCP
  uint8_t flags;                                       // LINE_FLAG_*
  CVN_DECLARE_STRING_FIELDS(CVN_STRING_FIELD(secret);  // SIP password: never logged or printed
                            CVN_STRING_FIELD(callerid);
                            CVN_STRING_FIELD(mailbox);  // "box@context" from the voicemail configuration, or the option
                            // `exten`: written only by the users subsystem, which indexes lines by it.
                            CVN_STRING_FIELD(exten); CVN_STRING_FIELD(context); CVN_STRING_FIELD(first_name);
                            CVN_STRING_FIELD(last_name); CVN_STRING_FIELD(title); CVN_STRING_FIELD(line_label);
                            CVN_STRING_FIELD(location); CVN_STRING_FIELD(language); CVN_STRING_FIELD(digit_map);
                            CVN_STRING_FIELD(outboundproxy_address); CVN_STRING_FIELD(outboundproxy_port);
                            CVN_STRING_FIELD(voicemail_uri); CVN_STRING_FIELD(server_address);
                            CVN_STRING_FIELD(server_port); CVN_STRING_FIELD(secondary_server_address);
                            CVN_STRING_FIELD(secondary_server_port); CVN_STRING_FIELD(authname);
                            CVN_STRING_FIELD(userid);
                            // Where the line's hint extension was last added; not an option, kept by resets.
                            CVN_STRING_FIELD(hint_context););
};

// One presence choice of a phone; immutable once linked (an update replaces it under its id).
struct phone_presence_option {
  int32_t state;    // a host presence-state code
  int32_t builtin;  // 1: created with the phone ("system"); 0: added through the API ("user")
  char *subtype;    // heap text, or none; none or empty means no subtype
  int32_t id;       // number within the phone, from 1; the container key
};

// ---- Creation (the new object is not linked; the caller owns its one reference) ----

// A phone with the six built-in presence options, or none when memory ran out.
struct phone_user *phone_user_create(const char *name);
// A line; an internal one gets the presence "available,," unless its provider has a state.
struct phone_line *phone_line_create(const char *name, int external);
void phone_user_destroy_cb(void *obj);
void phone_line_destroy_cb(void *obj);

// ---- Lookups: a new reference, or none ----

struct phone_user *phone_user_find(const char *name);
// The phone of that name whose `mac` equals `mac` ignoring case; none if either is empty.
struct phone_user *phone_user_find_w_mac(const char *name, const char *mac);
// The phone of that name whose PIN equals `pin` byte for byte (a missing PIN counts as empty).
struct phone_user *phone_user_find_authenticated(const char *name, const char *pin);
struct phone_user *phone_user_find_authenticated_w_mac(const char *name, const char *pin, const char *mac);
// The line named in slot 0, or none when the slot is free or no such line exists.
struct phone_line *phone_user_get_primary_line(struct phone_user *user);
struct phone_line *phone_line_find(const char *name);

// ---- Queries that hand out no reference ----

// 1 when a listed slot (up to the first free one) names `line_name` ignoring case, else 0.
int phone_user_has_line(struct phone_user *user, const char *line_name);
// Copies slot 0's name into `out` (size - 1 bytes at most); leaves `out` untouched when the phone
// has no lines. Always 0: callers that must tell that case apart clear `out` first.
int phone_user_get_primary_line_name(struct phone_user *user, char *out, int size);
int phone_user_set_primary_line_name(struct phone_user *user, const char *name);
// 0 after copying the line's mailbox into `out`; -1 when there is no such line or it has no
// mailbox (`out` untouched). While a configuration run goes on, the mailbox is the one the last
// finished run left until this run has set the line's own, so a reader never meets a line that
// a run has reset and not yet given its mailbox again.
int phone_mailbox_by_line(const char *line_name, char *out, int size);
// Sets the mailbox when `priority` is at least the line's mailbox_priority. -1 for no such line.
int phone_line_set_mailbox(const char *line_name, const char *mailbox, int32_t priority);

// ---- Releasing ----

int phone_user_unref(struct phone_user *user);
int phone_object_unref(void *obj);

// ---- Presence options; each takes the phone's lock for its duration ----

// The new option's id (the lowest free one), or -1 when it could not be allocated. A subtype
// containing a comma, or too long for the stored presence with its state's name, is refused with
// -1: it could not be read back from the stored presence. So is a user's option (builtin 0)
// beyond the 64 a phone holds besides its built-in ones.
int32_t phone_presence_option_add(struct phone_user *user, int32_t state, int32_t builtin, const char *subtype);
// Replaces option `id` when its builtin equals `builtin`; 0, or -1 (no such option, other
// builtin, a subtype refused as by an add, no memory: the old option stays).
int phone_presence_option_update(struct phone_user *user, int32_t id, int32_t state, int32_t builtin,
                                 const char *subtype);
int phone_presence_option_remove(struct phone_user *user, int32_t id);
// Makes option `id` the current presence of the primary line's provider. -1 when there is no
// such option or the phone has no line (a phone without lines has no presence of its own).
int phone_presence_update(struct phone_user *user, int32_t id, const char *message);
// A reference to the first option matching the provider's current presence, or none. Stores the
// host's message (heap text, or none; the caller frees it) in `message_out`, except on an
// allocation failure. A phone without lines has no current presence.
struct phone_presence_option *phone_presence_get_current(struct phone_user *user, char **message_out);

typedef struct cvo_iterator phone_presence_option_iterator;
phone_presence_option_iterator *phone_presence_option_iterator_get(struct phone_user *user);
struct phone_presence_option *phone_presence_option_iterator_next(phone_presence_option_iterator *it);
int phone_presence_option_iterator_destroy(phone_presence_option_iterator *it);
int phone_presence_option_unref(struct phone_presence_option *option);
int phone_presence_option_hash_cb(const void *obj, int flags);
int phone_presence_option_cmp_cb(void *obj, void *arg, int flags);
void phone_presence_option_destroy_cb(void *obj);

// ---- Provided by later work ----

// Sends the configuration-update notice to the phone's last location. 0 when the notice was
// handed to the sending path; -1 when it could not be sent.
int phone_user_reconfigure(struct phone_user *u);
// Recreates the phones' last locations from the host database. 0.
int phone_user_db_restore(void);
