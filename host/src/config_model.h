// Host-private: how a loaded configuration is held. Everything a configuration holds (its
// categories, their names and their variables with their texts) lives in blocks of its own that
// are freed all at once with it, each category's variables one after another in file order.
// Categories keep file order, and a category is found from the pointer cvn_category_browse gave
// without a search by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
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

  // `size` bytes aligned for any record, or NULL when memory ran out.
  void *take(size_t size);

 private:
  struct alignas(std::max_align_t) block {
    block *next;
    size_t size;  // bytes after this header
    size_t used;
  };
  block *blocks_ = nullptr;  // newest first; storage is taken from the newest
  size_t next_size_ = 4096;
};

struct config_category {
  char *name;  // the pointer cvn_category_browse hands out
  cvn_variable *head;
  cvn_variable *tail;
};

// Categories by the address of their name: an open-addressed table of indexes into the
// configuration's categories, kept at most half full.
class category_index {
 public:
  // Records category `i` under `name`; false when memory ran out.
  bool add(const std::vector<config_category *> &cats, size_t i);
  // The index of the category whose name is at `name`, or -1.
  long find(const std::vector<config_category *> &cats, const char *name) const;

 private:
  static size_t slot_of(const char *name, size_t mask);
  bool grow(const std::vector<config_category *> &cats);
  std::vector<uint32_t> slots_;  // index + 1; 0 is free
};

}  // namespace corvane

struct cvn_config {
  corvane::config_arena arena;
  std::vector<corvane::config_category *> categories;
  corvane::category_index by_name_pointer;
  // The category a pointer last found. A walk over the categories asks for the one it was last
  // given and then its variables, so most lookups end here. Only a hint: it is checked before it
  // is used, and readers on several threads may overwrite one another's.
  mutable std::atomic<size_t> last_found{0};

  // Appends an empty category; NULL when memory ran out.
  corvane::config_category *add_category(std::string_view name);
  // Appends a variable to `cat`; false when memory ran out.
  bool add_variable(corvane::config_category *cat, std::string_view name, std::string_view value, int lineno);
};
