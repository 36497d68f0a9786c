// The documents served to phones: the configuration document with its line accounts, the
// contacts document and the JSON user list. Each is composed as text into a host dynamic string.
#pragma once

struct cvn_str;
struct phone_user;

// Logged at warning level with the path when a file to be sent cannot be opened (the phone's own
// configuration file, or a served file).
#define PHONE_LOG_OPEN_FAILED "Failed to open file %s\n"

// ---- Configuration document ----

// Writes the phone's configuration document into `*out`: the phone's own file (`config_file`,
// read from `config_dir`) when it names one, else the built document. `server` and `port` are
// where the phone reaches this server; `model` is the model the phone reported (may be empty).
// Called on the request thread while holding module_cfg_lock.
void phone_user_get_config(struct phone_user *user, struct cvn_str **out, const char *server, const char *port,
                           const char *config_dir, const char *model);
// Appends the file `dir`/`file` to `*out` in blocks (a NUL byte ends a block's text). 0, or -1
// (logged) when the file cannot be opened.
int phone_user_read_config(struct cvn_str **out, const char *dir, const char *file);
// Replaces the content of `*out` with the built configuration document.
void phone_user_build_config(struct phone_user *user, struct cvn_str **out, const char *server, const char *port,
                             const char *model);

// ---- Contacts document and user list ----

// Appends the contacts document of every phone with a primary line to `*out`. It is built once
// after each load of the module's file and served from a cache afterwards. `server` and `port`
// are accepted for symmetry with the configuration document and not used.
void phone_user_get_default_contacts_xml(struct cvn_str **out, const char *server, const char *port);
// Replaces the content of `*out` with the JSON user list of every phone. It is built at the first
// request after each configuration pass and served from a cache until the next pass.
void phone_user_list_build_json(struct cvn_str **out);
// Empties the user-list cache: the phones or their lines may have changed. Called at the end of
// every configuration pass and at the subsystem's shutdown.
void phone_user_list_cache_clear(void);

// Empties the contacts cache so that the next request builds it again. Called by every load of
// the module's file; the caller holds users_cfg_lock.
void phone_contacts_cache_clear(void);
// Frees the contacts cache (at the subsystem's shutdown).
void phone_contacts_cache_free(void);
