// Phone locations kept in the host database across restarts.
#include "phone_user.h"

// Restoring phones from their stored locations comes with the location records themselves;
// until then every phone starts without a known location.
int phone_user_db_restore(void) {
  return 0;
}
