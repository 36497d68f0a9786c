// Shared by the fuzz targets: quiet host logging whose captured lines do not pile up.
#pragma once

#include "corvane_testing.h"

inline void fuzz_quiet_host() {
  static bool done = [] {
    cvtest::log_set_echo(false);
    return true;
  }();
  (void)done;
  cvtest::log_clear();
}
