#include "reqresp_parser.h"

#include "phone_file_version.h"

PHONE_FILE_VERSION("reqresp_parser.cpp", "$Revision: 373 $")

int reqresp_parser_locale_init(void) { return 0; }
void reqresp_parser_locale_free(void) {}
