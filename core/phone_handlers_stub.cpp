// Request handlers not yet provided: each leaves the reply as it is (status 0, empty body), so
// the phone gets an empty answer of the right type.
#include "phone_handlers.h"

int handle_request_corvane(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }
int handle_request_userlist(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }
int handle_request_token(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }
int handle_request_config(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }
int handle_request_file(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }
int handle_request_verify(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }
