// Module code linked into a test program expects the settings lock that a load initialises.
#pragma once

#include "phone_settings.h"

// Initialises module_cfg_lock once per test program.
inline void phone_test_settings_lock_ready() {
  static const bool ready = (cvn_mutex_init(&module_cfg_lock), true);
  (void)ready;
}
