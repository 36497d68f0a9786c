// Loading configuration files, browsing them in file order, truth words and variable lists.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "config_internal.h"
#include "config_model.h"
#include "corvane/config.h"
#include "corvane/logger.h"

#define CONFIG_TEXT_UNREADABLE "Configuration file %s could not be read: %s\n"

namespace corvane {

config_arena::~config_arena() {
  for (block *b : blocks_) std::free(b);
}

void *config_arena::take(size_t size) {
  // Every record held here is made of pointers and integers, and texts need no alignment.
  constexpr size_t align = alignof(void *);
  static_assert(alignof(cvn_variable) <= align && alignof(config_category) <= align, "records stay aligned");
  if (size > SIZE_MAX / 2) return nullptr;
  size = (size + align - 1) / align * align;
  if (blocks_.empty() || blocks_.back()->size - blocks_.back()->used < size) {
    size_t want = next_size_;
    while (want < size) want *= 2;
    void *mem = std::malloc(sizeof(block) + want);
    if (!mem) return nullptr;
    auto *b = static_cast<block *>(mem);
    try {
      blocks_.push_back(b);
    } catch (const std::bad_alloc &) {
      std::free(mem);
      return nullptr;
    }
    b->size = want;
    b->used = 0;
    // Blocks double up to a size where one more costs little against the text it holds.
    if (next_size_ < (size_t{1} << 20)) next_size_ *= 2;
  }
  static_assert(sizeof(block) % align == 0, "storage after a block header stays aligned");
  block *b = blocks_.back();
  char *at = reinterpret_cast<char *>(b + 1) + b->used;
  b->used += size;
  return at;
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

// Hands the whole lines of `read` (after what `carry` holds of a line cut by the read before) to
// the reader and keeps the line it cuts in `carry`; false once the file is invalid.
bool feed_lines(config_reader &reader, std::string &carry, std::string_view read) {
  size_t last = read.rfind('\n');
  if (last == std::string_view::npos) {
    carry.append(read);
    return true;
  }
  std::string_view whole = read.substr(0, last + 1);
  if (!carry.empty()) {
    size_t first = whole.find('\n');
    carry.append(whole.substr(0, first + 1));
    if (!reader.feed(carry)) return false;
    whole.remove_prefix(first + 1);
  }
  carry.assign(read.substr(last + 1));
  return whole.empty() || reader.feed(whole);
}

// A category by the pointer cvn_category_browse gave, else the first of that name (any case).
const config_category *find_category(const cvn_config *cfg, const char *category, size_t *index) {
  const auto &cats = cfg->categories;
  auto given = cfg->by_name_pointer.find(category);
  if (given != cfg->by_name_pointer.end()) {
    if (index) *index = given->second;
    return cats[given->second];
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
    by_name_pointer.emplace(text, categories.size());
    categories.push_back(cat);
  } catch (const std::bad_alloc &) {
    by_name_pointer.erase(text);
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
  // The file is parsed as it is read, a buffer at a time, so that its text is never held whole:
  // a line a read cuts is carried over to the next.
  corvane::config_reader reader(path);
  std::string carry;
  bool valid = true;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else {
    char chunk[65536];
    while (valid) {
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        valid = corvane::feed_lines(reader, carry, std::string_view(chunk, static_cast<size_t>(n)));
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
  if (valid && !carry.empty()) reader.feed(carry);  // a last line without its '\n'
  return reader.finish();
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
