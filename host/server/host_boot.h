// Reading the host's own configuration file and loading the modules it names.
#pragma once

#include "host_services.h"

namespace corvane {

// Reads corvane.conf: `[directories]` `moduledir` sets the module directory, and every
// `load => FILE` of `[modules]` is loaded in file order. A module that fails to load is logged
// and skipped. Returns -1 only when the file exists but cannot be read.
int host_boot_modules(void);

}  // namespace corvane
