// The host's yes-words and no-words, compared without regard to case.
#include <strings.h>

#include "corvane/config.h"

namespace {

const char *const yes_words[] = {"yes", "true", "y", "t", "1", "on"};
const char *const no_words[] = {"no", "false", "n", "f", "0", "off"};

template <size_t N>
int one_of(const char *val, const char *const (&words)[N]) {
  if (!val) return 0;
  for (const char *w : words)
    if (strcasecmp(val, w) == 0) return 1;
  return 0;
}

}  // namespace

extern "C" {

int cvn_true(const char *val) { return one_of(val, yes_words); }
int cvn_false(const char *val) { return one_of(val, no_words); }

}  // extern "C"
