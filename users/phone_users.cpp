#include "phone_users.h"

#include "phone_file_version.h"

PHONE_FILE_VERSION("phone_users.cpp", "$Revision: 363 $")

int phone_users_init(const char *) { return 0; }
int phone_user_load_config(const char *) { return 0; }
int phone_users_shutdown(void) { return 0; }
