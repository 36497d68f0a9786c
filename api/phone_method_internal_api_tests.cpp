// Methods registered for testing the API front end.
#include "phone_file_version.h"
#include "phone_methods.h"

PHONE_FILE_VERSION("phone_method_internal_api_tests.cpp", "$Revision: 297 $")

int phone_method_internal_api_tests_register(void) { return 0; }
int phone_method_internal_api_tests_unregister(void) { return 0; }
