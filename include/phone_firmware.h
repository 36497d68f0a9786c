// The firmware package registry: one package per phone model, filled from the firmware package
// file and published to phones in their configuration documents.
#pragma once

#include <cstdint>

struct cvo_container;
struct cvn_cli_entry;
struct cvn_config;

// phone_firmware.flags
#define FIRMWARE_FLAG_STALE 0x1u  // set on every record when a reload starts; cleared when reread

inline constexpr int FIRMWARE_MODEL_SIZE = 128;
inline constexpr int FIRMWARE_VERSION_SIZE = 256;
inline constexpr int FIRMWARE_PATH_SIZE = 4096;

// One package: a reference-counted host object; its own lock guards every field. An empty text
// means that the value was not given.
struct phone_firmware {
  char model[FIRMWARE_MODEL_SIZE];      // the section name; the key, compared ignoring case
  char version[FIRMWARE_VERSION_SIZE];  // the announced version
  char file[FIRMWARE_PATH_SIZE];        // package directory followed by the file name
  char url[FIRMWARE_PATH_SIZE];         // URL prefix followed by the file name
  uint32_t flags;                       // FIRMWARE_FLAG_*
};

// The records by model; exists from firmware_registry_create to firmware_registry_release.
extern struct cvo_container *firmware_registry;

// Creates the registry. 0, or -1 when no container could be made.
int firmware_registry_create(void);
// Drops the registry and every record in it.
void firmware_registry_release(void);
// Fills the registry from the firmware package file when the settings name one.
void firmware_load_config(void);
// At reload: marks every record stale, reloads the file, removes what is still stale.
void firmware_reload(void);
// Adds or refills one record per section of a loaded package file.
void browse_firmware_config(struct cvn_config *cfg, const char *package_dir, const char *url_prefix);
// A new reference to the record of `model` (compared ignoring case, cut to 127 characters), or
// none when `model` is none or empty or no record matches. The caller releases it.
struct phone_firmware *phone_firmware_find(const char *model);

// Container callbacks of the registry.
int firmware_hash_cb(const void *obj, int flags);
int firmware_cmp_cb(void *obj, void *arg, int flags);

extern struct cvn_cli_entry phone_firmware_cli;
