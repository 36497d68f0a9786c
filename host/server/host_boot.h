// Reading the host's own configuration file and loading the modules it names.
#pragma once

#include "host_services.h"

namespace corvane {

// Reads corvane.conf: `[directories]` `moduledir` sets the module directory (a relative one is
// taken from the configuration directory; without it the directory is the one laid out beside
// the program, in the build tree as in an install), and every `load => FILE` of `[modules]` is
// loaded in file order. A module that fails to load is logged and skipped. Returns -1 when the
// file exists but cannot be read, or names a module directory that is not a directory.
int host_boot_modules(void);

}  // namespace corvane
