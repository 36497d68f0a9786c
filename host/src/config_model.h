// Host-private: how a loaded configuration is held. Everything a configuration holds (its
// categories, their names and their variables with their texts) lives in blocks of its own that
// are freed all at once with it, each category's variables one after another in file order.
// Categories keep file order, and a category is found from the pointer cvn_category_browse gave
// through a map of those pointers, without a search by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/config.h"

namespace corvane {

// Storage handed out in order from blocks that are freed together; nothing is freed alone.
class config_arena {
 public:
  config_arena() = default;
  ~config_arena();
  config_arena(const config_arena &) = delete;
  config_arena &operator=(const config_arena &) = delete;

  // `size` bytes aligned for a configuration record, or NULL when memory ran out.
  void *take(size_t size);

 private:
  struct alignas(std::max_align_t) block {
    size_t size;  // bytes after this header
    size_t used;
  };
  std::vector<block *> blocks_;  // storage is taken from the last
  size_t next_size_ = 4096;
};

struct config_category {
  char *name;  // the pointer cvn_category_browse hands out
  cvn_variable *head;
  cvn_variable *tail;
};

}  // namespace corvane

struct cvn_config {
  corvane::config_arena arena;
  std::vector<corvane::config_category *> categories;
  std::unordered_map<const char *, size_t> by_name_pointer;  // a category's name to its place in categories

  // Appends an empty category; NULL when memory ran out.
  corvane::config_category *add_category(std::string_view name);
  // Appends a variable to `cat`; false when memory ran out.
  bool add_variable(corvane::config_category *cat, std::string_view name, std::string_view value, int lineno);
};
