// Registers a source file's revision text with the host while the module file is open.
#pragma once

#include "corvane/module.h"

#define PHONE_FILE_VERSION(file, revision)                                                                           \
  namespace {                                                                                                        \
  __attribute__((constructor)) void phone_file_version_register() { cvn_register_file_version((file), (revision)); } \
  __attribute__((destructor)) void phone_file_version_unregister() { cvn_unregister_file_version((file)); }          \
  }
