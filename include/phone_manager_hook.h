// The module's two ways into the host's manager interface: actions run privately through
// `api_action_hook` with their output cut into blocks (`cmihook_action`, `manager_block_value`),
// and the event hook that tells a phone the space of a call it parked.
#pragma once

#include <stddef.h>

#include "corvane/manager.h"

struct cvn_str;

// Where the output of the action being run is collected; created at load, freed at unload.
extern struct cvn_str *api_action_output;
extern struct cvn_manager_custom_hook api_action_hook;
extern struct cvn_manager_custom_hook phone_module_eventhook;

// The output of one action cut into blocks. `blocks` (block_count texts) point into `output`;
// the caller frees both with free() (either may be NULL).
struct cmihook_result {
  unsigned int block_count;
  char **blocks;
  char *output;
};

// Appends an output piece to `api_action_output` while this thread runs an action through
// `cmihook_action`; any other call is ignored. Returns 0.
int api_action_hook_collect(int category, const char *event, char *body);
// Runs an action text and cuts what it wrote at every "\r\n\r\n" (a block after the first begins
// with the "\n\r\n" left of its separator; text after the last separator is dropped). 0 with at
// least one block; -1 with an empty result. Not re-entrant: the service thread alone calls it.
int cmihook_action(const char *action, struct cmihook_result *result);
// The cutting step of cmihook_action on `len` bytes of `text` (a NUL-terminated copy is cut).
int cmihook_cut(const char *text, size_t len, struct cmihook_result *result);
// The value of `key` (with its colon, such as "Exten:") at the start of a line of `block`, blanks
// around it removed, written into `out`; "" when the key is missing, its value is empty, or it
// needs `size` bytes or more. Callers use the returned text, never `out` directly.
const char *manager_block_value(const char *block, const char *key, char *out, size_t size);
// The event hook: a ParkedCall event (class 2) whose parker is a SIP channel of a peer whose
// User-Agent names the maker sends that peer "moravi.parkingLot.parked" with the space. Returns 0.
int phone_module_eventhook_helper(int category, const char *event, char *body);

// Load and unload steps: create `api_action_output` and register the event hook (-1, with
// nothing registered, when the string cannot be created); unregister it and free the string.
int phone_manager_hook_load(void);
void phone_manager_hook_unload(void);
