// Phones and lines as the module core drives them.
#pragma once

// Creates the subsystem's state, registers it with the host, restores phone locations and loads
// the file. 0, or -1 when nothing was registered.
int phone_users_init(const char *filename);
// Rereads the file and reapplies it. Always 0.
int phone_user_load_config(const char *filename);
int phone_users_shutdown(void);
