// SIP URI and name-address parsing, and URI comparison in the C locale.
#pragma once

// Creates / frees the locale in which texts are compared. init: 0 or -1.
int reqresp_parser_locale_init(void);
void reqresp_parser_locale_free(void);
