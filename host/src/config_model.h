// Host-private: how a loaded configuration is held. Categories keep file order; each owns a
// chain of variables allocated the way cvn_variable_new allocates them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/config.h"

namespace corvane {

struct config_category {
  std::string name;  // name.data() is the pointer cvn_category_browse hands out
  cvn_variable *head = nullptr;
  cvn_variable *tail = nullptr;
  ~config_category();
  config_category() = default;
  config_category(const config_category &) = delete;
  config_category &operator=(const config_category &) = delete;
};

// One variable in a single allocation (name and value follow the record); NULL when memory ran
// out. NULL texts become "".
cvn_variable *variable_make(const char *name, const char *value, int lineno);

}  // namespace corvane

struct cvn_config {
  std::vector<std::unique_ptr<corvane::config_category>> categories;
  std::unordered_map<const char *, size_t> by_name_pointer;  // browse pointer -> index

  // Appends an empty category; NULL when memory ran out.
  corvane::config_category *add_category(const std::string &name);
  // Appends a variable to `cat`; false when memory ran out.
  static bool add_variable(corvane::config_category *cat, const char *name, const char *value, int lineno);
};
