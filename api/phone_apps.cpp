// The dialplan applications for playback. Registered at load, removed at unload.
#include "phone_apps.h"

#include "phone_file_version.h"

PHONE_FILE_VERSION("phone_apps.cpp", "$Revision: 284 $")

int phone_apps_load(void) {
  return 0;
}
int phone_apps_unload(void) {
  return 0;
}
