#include "phone_discovery.h"

CVN_MUTEX_DEFINE_STATIC(avlock);

bool phone_discovery_running(void) { return false; }
void phone_discovery_start(void) {}
void phone_discovery_republish(const char *) {}
void phone_discovery_stop(void) {}
