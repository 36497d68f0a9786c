// The messaging layer's entry points. The real layer replaces these.
#include "phone_file_version.h"
#include "phone_message.h"

PHONE_FILE_VERSION("phone_message.cpp", "$Revision: 370 $")

int phone_msg_load(const char *) { return 0; }
int phone_msg_reload(const char *) { return 0; }
int phone_msg_unload(void) { return 0; }
int phone_message_set_cert(const char *) { return 0; }
void phone_msg_set_global_auth_flags(uint32_t) {}
void phone_msg_incoming_wakeup(void) {}
