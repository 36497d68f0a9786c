// Phones and lines as the module core drives them.
#pragma once

#include <string>
#include <vector>

// Creates the subsystem's state, registers it with the host, restores phone locations and loads
// the file. 0, or -1 when nothing was registered.
int phone_users_init(const char *filename);
// Rereads the file and reapplies it. Always 0.
int phone_user_load_config(const char *filename);
int phone_users_shutdown(void);

// The distinct configuration file names the phones set (their `config_file`), as they stand
// after the latest configuration pass: gathered at the first call after each pass, then served
// from a cache.
std::vector<std::string> phone_user_config_files(void);
// Empties that cache: the phones may have changed. Called at the end of every configuration pass
// and at the subsystem's shutdown.
void phone_user_config_files_clear(void);
