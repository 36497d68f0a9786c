// The configuration of phones and lines: options from res_moravi_phone.conf and the host's
// sip.conf, users.conf and voicemail.conf, and the run that rebuilds the whole picture from the
// kept copies of those files.
#pragma once

#include "corvane/config.h"
#include "phone_user.h"
#include "phone_user_store.h"
#include "scoped_lock.h"

// Size of the two context fields below (at most 79 characters kept).
inline constexpr int PHONE_CONTEXT_SIZE = 80;
// The registrar of every hint extension and of every context created for one.
inline constexpr const char *PHONE_USERS_REGISTRAR = "MORAVI_PHONE_USERS";

// The `context` of sip.conf's general section, else "default"; recomputed by every run. Every
// line a phone lists starts from it.
extern char default_line_context[PHONE_CONTEXT_SIZE] PHONE_GUARDED_BY(users_cfg_lock);
// The `userscontext` of voicemail.conf's general section, else "default".
extern char voicemail_users_context[PHONE_CONTEXT_SIZE] PHONE_GUARDED_BY(users_cfg_lock);

// ---- Phone sections ----

// Finds or creates the phone and applies its section. 0, or -1 when it could not be created.
int build_user(const char *name, struct cvn_config *cfg) PHONE_REQUIRES(users_cfg_lock);
// Resets settings, slots and contacts; keeps the location, presence options and flags.
void set_user_defaults(struct phone_user *user);
// Frees the phone's contact-file list. The caller holds the phone's lock (or its last reference).
void phone_user_contacts_free(struct phone_user *user);
// Empties the phone's contact-file list, keeping its records as spares for the contacts added
// next. The caller holds the phone's lock.
void phone_user_contacts_release(struct phone_user *user);
// Frees the spare contact records. The caller holds the phone's lock (or its last reference).
void phone_user_contacts_spare_free(struct phone_user *user);
// 0 when the key is known and the value accepted; -1 otherwise. The caller holds the phone's lock
// (and users_cfg_lock: a `line` finds, makes and confirms lines for the run). An empty `line` or
// `external_line` value is refused (a line must have a name).
int set_user_option(const char *key, const char *value, struct phone_user *user) PHONE_REQUIRES(users_cfg_lock);

// ---- Line sections ----

// 0 when the key is known and the value accepted; -1 otherwise. The caller holds the line's lock.
int set_line_option(const char *key, const char *value, struct phone_line *line);
// Resets every option; keeps hint_context, the confirmation and LINE_FLAG_EXTERNAL.
void set_line_defaults(struct phone_line *line);
// Gives the line named `name` the mailbox "name@context". -1 when there is no such line.
int set_mailbox(const char *name, const char *context);

// ---- The run ----

// Records that the current run saw the phone's section; true the first time in the run. The
// caller holds the phone's lock.
bool phone_user_confirm(struct phone_user *user) PHONE_REQUIRES(users_cfg_lock);
// Records that the current run confirmed the line; true the first time in the run. The caller
// holds the line's lock.
bool phone_line_confirm(struct phone_line *line) PHONE_REQUIRES(users_cfg_lock);
// Counts a phone whose line slots the current run changed.
void phone_config_run_count_changed(void) PHONE_REQUIRES(users_cfg_lock);
// Within a run, phone_user_find and phone_line_find, trying first the objects in the order the
// last run met them; outside a run, those two. Either way the answer is the linked object of
// that name.
struct phone_user *phone_config_run_user_find(const char *name) PHONE_REQUIRES(users_cfg_lock);
struct phone_line *phone_config_run_line_find(const char *name) PHONE_REQUIRES(users_cfg_lock);
// The number of the run going on, or 0 between runs; readable without any lock.
uint32_t phone_config_run_in_progress(void);

// One run over the kept copies. -1 without doing anything when no copy of the module's file has
// loaded yet; 0 otherwise.
int process_phone_config(void);

// The hint extension name and its application text of a line (each buffer at least
// PHONE_HINT_BUF_SIZE bytes). Neither is cut, however long the name: the hint is then always the
// `auto_hint_<line>` that documents name, and two long names never share one.
inline constexpr int PHONE_HINT_BUF_SIZE = 2 * PHONE_NAME_SIZE + 64;
void phone_hint_names(const char *line_name, char *exten, char *app);
// Adds an internal line's hint in its context, moving it when the context changed. The caller may
// hold the line's lock.
void phone_hint_update(struct phone_line *line);
// Removes a line's hint from the context where it was added. The caller holds the line's lock.
void phone_hint_remove(struct phone_line *line);

// The four configuration hook callbacks; each owns the configuration it is handed.
int sip_config_hook_cb(struct cvn_config *cfg);
int users_sip_config_hook_cb(struct cvn_config *cfg);
int voicemail_config_hook_cb(struct cvn_config *cfg);
int users_voicemail_config_hook_cb(struct cvn_config *cfg);

// Keeps a configuration of res_moravi_phone.conf just loaded, in place of the copy kept: true
// when it could be used. The last copy that loaded stays kept, and in use, until one that loads
// replaces it; a missing or invalid file is logged as such.
bool phone_users_cfg_offer(struct cvn_config *cfg, const char *filename) PHONE_REQUIRES(users_cfg_lock);
// Destroys every kept copy and lets go of what the runs kept (at shutdown).
void phone_users_cfg_destroy_all(void);
