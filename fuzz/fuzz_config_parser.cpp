// Configuration files are written by administrators and by other programs: any bytes must load
// as a configuration or as the invalid-file mark, and browsing the result must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config_internal.h"
#include "corvane/config.h"
#include "corvane_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = (cvtest::log_set_echo(false), true);
  (void)quiet;
  cvtest::log_clear();
  std::string text(reinterpret_cast<const char *>(data), size);
  cvn_config *cfg = corvane::config_parse(text, "fuzz.conf");
  if (cfg == CONFIG_STATUS_FILEINVALID) return 0;
  cvn_config *copy = corvane::config_copy(cfg);
  for (char *cat = cvn_category_browse(cfg, nullptr); cat; cat = cvn_category_browse(cfg, cat)) {
    for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) {
      cvn_variable_retrieve(copy, cat, v->name);
      cvn_true(v->value);
    }
  }
  cvn_config_destroy(copy);
  cvn_config_destroy(cfg);
  return 0;
}
