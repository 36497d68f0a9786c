// Loading configuration files, browsing them in file order, truth words and variable lists.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "config_internal.h"
#include "config_model.h"
#include "corvane/config.h"
#include "corvane/logger.h"

#define CONFIG_TEXT_UNREADABLE "Configuration file %s could not be read: %s\n"

namespace corvane {

config_arena::~config_arena() {
  for (block *b = blocks_; b;) {
    block *next = b->next;
    std::free(b);
    b = next;
  }
}

void *config_arena::take(size_t size) {
  constexpr size_t align = alignof(std::max_align_t);
  if (size > SIZE_MAX / 2) return nullptr;
  size = (size + align - 1) / align * align;
  if (!blocks_ || blocks_->size - blocks_->used < size) {
    size_t want = next_size_;
    while (want < size) want *= 2;
    void *mem = std::malloc(sizeof(block) + want);
    if (!mem) return nullptr;
    auto *b = static_cast<block *>(mem);
    b->next = blocks_;
    b->size = want;
    b->used = 0;
    blocks_ = b;
    // Blocks double up to a size where one more costs little against the text it holds.
    if (next_size_ < (size_t{1} << 20)) next_size_ *= 2;
  }
  static_assert(sizeof(block) % align == 0, "storage after a block header stays aligned");
  char *at = reinterpret_cast<char *>(blocks_ + 1) + blocks_->used;
  blocks_->used += size;
  return at;
}

size_t category_index::slot_of(const char *name, size_t mask) {
  // Names lie at least a few bytes apart; the multiply spreads the address over the table.
  auto p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name));
  return static_cast<size_t>((p * 0x9e3779b97f4a7c15ull) >> 32) & mask;
}

bool category_index::grow(const std::vector<config_category *> &cats) {
  size_t size = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<uint32_t> grown;
  try {
    grown.assign(size, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint32_t v : slots_) {
    if (!v) continue;
    size_t at = slot_of(cats[v - 1]->name, size - 1);
    while (grown[at]) at = (at + 1) & (size - 1);
    grown[at] = v;
  }
  slots_.swap(grown);
  return true;
}

bool category_index::add(const std::vector<config_category *> &cats, size_t i) {
  if (i >= UINT32_MAX) return false;
  if ((i + 1) * 2 > slots_.size() && !grow(cats)) return false;
  size_t mask = slots_.size() - 1;
  size_t at = slot_of(cats[i]->name, mask);
  while (slots_[at]) at = (at + 1) & mask;
  slots_[at] = static_cast<uint32_t>(i + 1);
  return true;
}

long category_index::find(const std::vector<config_category *> &cats, const char *name) const {
  if (slots_.empty()) return -1;
  size_t mask = slots_.size() - 1;
  for (size_t at = slot_of(name, mask); slots_[at]; at = (at + 1) & mask) {
    uint32_t v = slots_[at];
    if (cats[v - 1]->name == name) return static_cast<long>(v - 1);
  }
  return -1;
}

namespace {

// A standalone variable in a single allocation (name and value follow the record); NULL when
// memory ran out. NULL texts become "".
cvn_variable *variable_make(const char *name, const char *value, int lineno) {
  if (!name) name = "";
  if (!value) value = "";
  size_t nl = std::strlen(name) + 1, vl = std::strlen(value) + 1;
  void *mem = std::malloc(sizeof(cvn_variable) + nl + vl);
  if (!mem) return nullptr;
  auto *v = static_cast<cvn_variable *>(mem);
  char *text = reinterpret_cast<char *>(v + 1);
  std::memcpy(text, name, nl);
  std::memcpy(text + nl, value, vl);
  v->name = text;
  v->value = text + nl;
  v->lineno = lineno;
  v->next = nullptr;
  return v;
}

bool usable(const cvn_config *cfg) { return cfg && cfg != CONFIG_STATUS_FILEINVALID; }

// A category by the pointer cvn_category_browse gave, else the first of that name (any case).
const config_category *find_category(const cvn_config *cfg, const char *category, size_t *index) {
  const auto &cats = cfg->categories;
  size_t hint = cfg->last_found.load(std::memory_order_relaxed);
  long at = -1;
  if (hint < cats.size() && cats[hint]->name == category) {
    at = static_cast<long>(hint);
  } else if (hint + 1 < cats.size() && cats[hint + 1]->name == category) {
    at = static_cast<long>(hint + 1);
  } else {
    at = cfg->by_name_pointer.find(cats, category);
  }
  if (at >= 0) {
    cfg->last_found.store(static_cast<size_t>(at), std::memory_order_relaxed);
    if (index) *index = static_cast<size_t>(at);
    return cats[static_cast<size_t>(at)];
  }
  for (size_t i = 0; i < cats.size(); ++i) {
    if (strcasecmp(cats[i]->name, category) == 0) {
      if (index) *index = i;
      return cats[i];
    }
  }
  return nullptr;
}

const char *retrieve_in(const config_category *cat, const char *variable) {
  for (const cvn_variable *v = cat->head; v; v = v->next)
    if (strcasecmp(v->name, variable) == 0) return v->value;
  return nullptr;
}

}  // namespace

std::string config_path(const char *filename) {
  if (!filename) return "";
  if (filename[0] == '/') return filename;
  const char *dir = cvn_config_CVN_CONFIG_DIR;
  if (!dir || !*dir) return filename;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + filename;
}

cvn_config *config_copy(const cvn_config *cfg) {
  if (!usable(cfg)) return nullptr;
  auto *copy = new (std::nothrow) cvn_config;
  if (!copy) return nullptr;
  for (const config_category *cat : cfg->categories) {
    config_category *nc = copy->add_category(cat->name);
    bool ok = nc != nullptr;
    for (const cvn_variable *v = ok ? cat->head : nullptr; v && ok; v = v->next)
      ok = copy->add_variable(nc, v->name, v->value, v->lineno);
    if (!ok) {
      delete copy;
      return nullptr;
    }
  }
  return copy;
}

}  // namespace corvane

corvane::config_category *cvn_config::add_category(std::string_view name) {
  auto *cat = static_cast<corvane::config_category *>(arena.take(sizeof(corvane::config_category) + name.size() + 1));
  if (!cat) return nullptr;
  char *text = reinterpret_cast<char *>(cat + 1);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  *cat = corvane::config_category{text, nullptr, nullptr};
  try {
    categories.push_back(cat);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (!by_name_pointer.add(categories, categories.size() - 1)) {
    categories.pop_back();
    return nullptr;
  }
  return cat;
}

bool cvn_config::add_variable(corvane::config_category *cat, std::string_view name, std::string_view value,
                              int lineno) {
  auto *v = static_cast<cvn_variable *>(arena.take(sizeof(cvn_variable) + name.size() + value.size() + 2));
  if (!v) return false;
  char *text = reinterpret_cast<char *>(v + 1);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  char *val = text + name.size() + 1;
  std::memcpy(val, value.data(), value.size());
  val[value.size()] = '\0';
  *v = cvn_variable{text, val, lineno, nullptr};
  if (cat->tail)
    cat->tail->next = v;
  else
    cat->head = v;
  cat->tail = v;
  return true;
}

extern "C" {

struct cvn_config *cvn_config_load2(const char *filename, const char *, unsigned int) {
  if (!filename || !*filename) return nullptr;
  std::string path = corvane::config_path(filename);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    cvn_log(LOG_WARNING, CONFIG_TEXT_UNREADABLE, path.c_str(), strerror(errno));
    return CONFIG_STATUS_FILEINVALID;
  }
  std::string text;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else {
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        text.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  close(fd);
  if (err) {
    cvn_log(LOG_WARNING, CONFIG_TEXT_UNREADABLE, path.c_str(), strerror(err));
    return CONFIG_STATUS_FILEINVALID;
  }
  return corvane::config_parse(text, path);
}

void cvn_config_destroy(struct cvn_config *cfg) {
  if (!corvane::usable(cfg)) return;
  delete cfg;
}

char *cvn_category_browse(struct cvn_config *cfg, const char *prev) {
  if (!corvane::usable(cfg)) return nullptr;
  size_t next = 0;
  if (prev) {
    size_t at;
    if (!corvane::find_category(cfg, prev, &at)) return nullptr;
    next = at + 1;
  }
  if (next >= cfg->categories.size()) return nullptr;
  return cfg->categories[next]->name;
}

struct cvn_variable *cvn_variable_browse(const struct cvn_config *cfg, const char *category) {
  if (!corvane::usable(cfg) || !category) return nullptr;
  const corvane::config_category *cat = corvane::find_category(cfg, category, nullptr);
  return cat ? cat->head : nullptr;
}

const char *cvn_variable_retrieve(struct cvn_config *cfg, const char *category, const char *variable) {
  if (!corvane::usable(cfg) || !variable) return nullptr;
  if (category) {
    const corvane::config_category *cat = corvane::find_category(cfg, category, nullptr);
    return cat ? corvane::retrieve_in(cat, variable) : nullptr;
  }
  for (const corvane::config_category *cat : cfg->categories)
    if (const char *v = corvane::retrieve_in(cat, variable)) return v;
  return nullptr;
}

struct cvn_variable *cvn_variable_new(const char *name, const char *value, const char *) {
  return corvane::variable_make(name, value, 0);
}

void cvn_variables_destroy(struct cvn_variable *var) {
  while (var) {
    cvn_variable *next = var->next;
    std::free(var);
    var = next;
  }
}

}  // extern "C"
