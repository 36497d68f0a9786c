// The firmware package registry: one package per phone model.
#pragma once

struct cvo_container;
struct cvn_cli_entry;

extern struct cvo_container *firmware_registry;

// Creates the registry. 0, or -1 when no container could be made.
int firmware_registry_create(void);
// Drops the registry and every record in it.
void firmware_registry_release(void);
// Fills the registry from the firmware package file when the settings name one.
void firmware_load_config(void);
// At reload: marks every record stale, reloads the file, removes what is still stale.
void firmware_reload(void);

extern struct cvn_cli_entry phone_firmware_cli;
