// Remote reconfiguration of a phone: the configuration-update notice to its last location.
#include "phone_user.h"

// The notice travels through the messaging layer's outgoing message path, which does not exist
// yet; until it does, no notice can be sent and every caller takes the failed-send path.
int phone_user_reconfigure(struct phone_user *) {
  return -1;
}
