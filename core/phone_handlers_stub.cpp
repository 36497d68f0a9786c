// The phone API handler is not yet provided: it leaves the reply as it is (status 0, empty
// body), so the phone gets an empty answer of the right type.
#include "phone_handlers.h"

int handle_request_corvane(phone_msg_incoming *, phone_msg_outgoing *) {
  return 0;
}
