// Host-private: the configuration parser and deep copies of loaded configurations.
#pragma once

#include <string>
#include <string_view>

#include "corvane/config.h"

namespace corvane {

struct config_category;

// Parses a configuration file named `name` (used in warnings) as it is read, in pieces: each
// piece but the last ends with a line's '\n', so that no line is cut between two pieces.
class config_reader {
 public:
  explicit config_reader(const std::string &name);
  ~config_reader();
  config_reader(const config_reader &) = delete;
  config_reader &operator=(const config_reader &) = delete;

  // Parses the lines of the next piece; false once the file is invalid (the warning, naming file
  // and line, is logged then) or memory ran out.
  bool feed(std::string_view piece);
  // The configuration parsed, or CONFIG_STATUS_FILEINVALID when the file was invalid.
  cvn_config *finish();

 private:
  bool fail(const char *text);

  cvn_config *cfg_;
  config_category *cat_ = nullptr;
  std::string name_;
  int lineno_ = 0;
};

// Parses `text` as a whole configuration file named `name` (used in warnings). Returns the
// configuration or CONFIG_STATUS_FILEINVALID (with a warning naming file and line); never NULL.
cvn_config *config_parse(std::string_view text, const std::string &name);

// A deep copy the receiver owns (cvn_config_destroy frees it); NULL when `cfg` is NULL or the
// invalid-file mark, or memory ran out.
cvn_config *config_copy(const cvn_config *cfg);

// The path cvn_config_load2 reads for `filename`: absolute names as given, others under the
// configuration directory.
std::string config_path(const char *filename);

}  // namespace corvane
