// The phone API's method table, registered into the method registries at load.
#include "phone_file_version.h"
#include "phone_manager_hook.h"
#include "phone_methods.h"

PHONE_FILE_VERSION("phone_method_internal_api.cpp", "$Revision: 248 $")

int phone_method_internal_api_register(void) {
  return phone_manager_hook_load();
}

int phone_method_internal_api_unregister(void) {
  phone_manager_hook_unload();
  return 0;
}
