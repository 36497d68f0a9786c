// Message objects: fixed fields, a body and case-insensitive variables, reference counted.
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/logger.h"
#include "msg_internal.h"

namespace {

std::atomic<long> live_msgs{0};

// Each byte's ASCII lower-case form, by table: names are folded on every lookup.
struct fold_table {
  unsigned char lower[256];
  constexpr fold_table() : lower() {
    for (int c = 0; c < 256; ++c) lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
};
constexpr fold_table kFold;

unsigned char fold(char c) { return kFold.lower[static_cast<unsigned char>(c)]; }

// Eight bytes at once: each ASCII upper-case letter to lower case, every other byte as it is.
uint64_t fold8(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  const uint64_t low7 = x & (0x7f * ones);
  const uint64_t from_a = low7 + (0x80 - 'A') * ones;      // top bit set where the byte is 'A' or above
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;  // top bit set where it is above 'Z'
  const uint64_t upper = from_a & ~past_z & ~x & (0x80 * ones);
  return x | (upper >> 2);
}

// A hash of the ASCII lower-case form of a name, so that names differing only in case meet,
// taken eight bytes at a time.
uint32_t compute_fold_hash(const char *name, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t w;
    memcpy(&w, name + at, 8);
    h = (h ^ fold8(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (at < n) {
    uint64_t w = 0;
    for (size_t i = at; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * (i - at));
    h = (h ^ fold8(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  return static_cast<uint32_t>(h ^ (h >> 29));
}

// The hash of a name (as compute_fold_hash) and its length in `len`.
uint32_t fold_hash(const char *name, size_t *len) {
  *len = strlen(name);
  return compute_fold_hash(name, *len);
}

// Whether two names of `len` bytes each are the same without regard to ASCII case. Names are
// most often written the same way each time, so the bytes are compared as they stand first.
bool same_name(const char *a, const char *b, size_t len) {
  if (memcmp(a, b, len) == 0) return true;
  for (size_t i = 0; i < len; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// One variable in one block: the header, then its name as first set and its value, each
// NUL-terminated. A value that fits the room it has is rewritten in place.
struct msg_var {
  uint32_t hash;  // of the folded name
  uint32_t name_len;
  uint32_t value_len;
  uint32_t room;  // bytes after the name's terminator available to the value and its terminator
  bool outbound;
  bool in_place;  // the block lies in its message's own room rather than on the heap

  char *text() { return reinterpret_cast<char *>(this + 1); }
  const char *name() const { return reinterpret_cast<const char *>(this + 1); }
  const char *value() const { return name() + name_len + 1; }

  // The bytes of the block of a variable with a name and a value of these lengths, a whole
  // number of words; 0 when the lengths are beyond what a variable may hold.
  static size_t block_size(size_t name_len, size_t value_len) {
    if (name_len > UINT32_MAX / 2 || value_len > UINT32_MAX / 2) return 0;
    return (sizeof(msg_var) + name_len + 1 + value_len + 1 + 7) & ~static_cast<size_t>(7);
  }

  // Makes the variable in `space` (a block of block_size() bytes), or on the heap when `space` is
  // NULL.
  static msg_var *make(void *space, uint32_t hash, const char *name, size_t name_len, const char *value,
                       size_t value_len, bool outbound) {
    const size_t size = block_size(name_len, value_len);
    if (size == 0) return nullptr;
    auto *v = static_cast<msg_var *>(space ? space : malloc(size));
    if (!v) return nullptr;
    v->hash = hash;
    v->name_len = static_cast<uint32_t>(name_len);
    v->value_len = static_cast<uint32_t>(value_len);
    v->room = static_cast<uint32_t>(size - sizeof(msg_var) - name_len - 1);
    v->outbound = outbound;
    v->in_place = space != nullptr;
    memcpy(v->text(), name, name_len + 1);
    memcpy(v->text() + name_len + 1, value, value_len + 1);
    return v;
  }
};

struct var_free {
  void operator()(msg_var *v) const {
    if (!v->in_place) free(v);
  }
};
using var_ptr = std::unique_ptr<msg_var, var_free>;

// Room inside a message for its first variables, its texts and its list of variables, so that a
// message of a few headers and a short body (most are) is one allocation. Room a changed or
// removed part gave up is not used again, so a message never holds more than this much unused;
// what does not fit what is left goes on the heap.
struct msg_room {
  static constexpr size_t kSize = 640;
  alignas(16) unsigned char bytes[kSize];
  size_t used = 0;

  // `size` bytes aligned to `align`, or NULL when what is left is too small.
  void *take(size_t size, size_t align) {
    const size_t at = (used + align - 1) & ~(align - 1);
    if (size == 0 || at > kSize || size > kSize - at) return nullptr;
    used = at + size;
    return bytes + at;
  }
  bool holds(const void *p) const {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= bytes && b < bytes + kSize;
  }
};

// The allocator of a message's texts and list: its room first, then the heap.
template <typename T>
struct room_allocator {
  using value_type = T;
  msg_room *room;
  explicit room_allocator(msg_room *r) noexcept : room(r) {}
  template <typename U>
  room_allocator(const room_allocator<U> &other) noexcept : room(other.room) {}
  T *allocate(size_t n) {
    if (n <= SIZE_MAX / sizeof(T))
      if (void *p = room->take(n * sizeof(T), alignof(T))) return static_cast<T *>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, size_t n) noexcept {
    if (!room->holds(p)) std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const room_allocator<U> &other) const noexcept {
    return room == other.room;
  }
};

using room_string = std::basic_string<char, std::char_traits<char>, room_allocator<char>>;

}  // namespace

struct cvn_msg {
  std::atomic<int> refs{1};
  mutable std::mutex lock;  // guards every field below
  msg_room room;            // before everything placed in it, so that it goes last
  room_string to{room_allocator<char>(&room)};
  room_string from{room_allocator<char>(&room)};
  room_string body{room_allocator<char>(&room)};
  room_string context{room_allocator<char>(&room)};
  room_string exten{room_allocator<char>(&room)};
  bool has_body = false;
  // The variables in the order first set. A message usually carries a handful, found by a scan
  // of their name hashes; past kIndexFrom an index by hash keeps setting and reading one at the
  // same cost however many the message holds (a request may carry thousands of headers). Names
  // are unique without regard to case; a variable keeps its address until it is changed.
  static constexpr size_t kIndexFrom = 16;
  std::vector<var_ptr, room_allocator<var_ptr>> vars{room_allocator<var_ptr>(&room)};
  std::unordered_multimap<uint32_t, size_t> index;  // hash to position; empty until vars outgrows kIndexFrom

  // The position of the variable named `name` (`len` bytes, of hash `hash`) in vars, or
  // vars.size().
  size_t find(const char *name, size_t len, uint32_t hash) const {
    auto same = [&](const msg_var &v) { return v.name_len == len && same_name(v.name(), name, len); };
    if (index.empty()) {
      for (size_t i = 0; i < vars.size(); ++i)
        if (vars[i]->hash == hash && same(*vars[i])) return i;
      return vars.size();
    }
    auto [first, last] = index.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (same(*vars[it->second])) return it->second;
    return vars.size();
  }

  // A block of `size` bytes for a variable in the message's room, or NULL when what is left is
  // too small.
  void *take_room(size_t size) { return room.take(size, alignof(msg_var)); }

  void reindex() {
    index.clear();
    if (vars.size() <= kIndexFrom) return;
    index.reserve(vars.size());
    for (size_t i = 0; i < vars.size(); ++i) index.emplace(vars[i]->hash, i);
  }
  void add(var_ptr v) {
    if (vars.empty()) vars.reserve(8);
    vars.push_back(std::move(v));
    if (!index.empty())
      index.emplace(vars.back()->hash, vars.size() - 1);
    else if (vars.size() > kIndexFrom)
      reindex();
  }
  // Removing shifts the later positions down by one (as costly as the shift itself).
  void remove(size_t at) {
    vars.erase(vars.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto it = index.begin(); it != index.end();) {
      if (it->second == at) {
        it = index.erase(it);
        continue;
      }
      if (it->second > at) --it->second;
      ++it;
    }
  }
};

// A message is one allocation; kept within a kilobyte it stays in the sizes the allocator serves
// from its per-thread caches, which matters as messages are freed on other threads than made them.
static_assert(sizeof(cvn_msg) <= 1024, "a message outgrew the allocator's per-thread sizes");

// A snapshot of the variables in one allocation however many there are: this header, then an
// entry per variable, then their names and values, each NUL-terminated.
struct cvn_msg_var_iterator {
  struct entry {
    const char *name;
    const char *value;
    bool outbound;
  };
  size_t count;
  size_t pos;
  entry *entries() { return reinterpret_cast<entry *>(this + 1); }
};

namespace {

bool vformat(std::string &out, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return false;
  std::string s(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  out.swap(s);
  return true;
}

int set_field(cvn_msg *msg, room_string cvn_msg::*field, const char *fmt, va_list ap) {
  if (!msg || !fmt) return -1;
  try {
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
      // A plain text is copied as it stands, as printf would have written it.
      const char *text = va_arg(ap, const char *);
      std::lock_guard<std::mutex> g(msg->lock);
      (msg->*field).assign(text ? text : "(null)");
      if (field == &cvn_msg::body) msg->has_body = true;
      return 0;
    }
    std::string value;
    if (!vformat(value, fmt, ap)) return -1;
    std::lock_guard<std::mutex> g(msg->lock);
    (msg->*field).assign(value);
    if (field == &cvn_msg::body) msg->has_body = true;
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

const char *get_field(const cvn_msg *msg, room_string cvn_msg::*field) {
  if (!msg) return "";
  std::lock_guard<std::mutex> g(msg->lock);
  return (msg->*field).c_str();
}

int set_var(cvn_msg *msg, const char *name, const char *value, bool outbound) {
  if (!msg || !name || !*name) return -1;
  size_t name_len;
  const uint32_t hash = fold_hash(name, &name_len);
  std::lock_guard<std::mutex> g(msg->lock);
  const size_t at = msg->find(name, name_len, hash);
  const bool found = at < msg->vars.size();
  if (!value) {
    if (found) msg->remove(at);
    return 0;
  }
  const size_t value_len = strlen(value);
  try {
    if (found) {
      msg_var *v = msg->vars[at].get();
      v->outbound = outbound;
      if (value_len < v->room) {
        memmove(v->text() + v->name_len + 1, value, value_len + 1);
        v->value_len = static_cast<uint32_t>(value_len);
        return 0;
      }
      // The first-set name is kept; the new value may be the old one's own text, so it is
      // copied before the old variable goes.
      var_ptr grown(msg_var::make(msg->take_room(msg_var::block_size(v->name_len, value_len)), hash, v->name(),
                                  v->name_len, value, value_len, outbound));
      if (!grown) return -1;
      msg->vars[at] = std::move(grown);
      return 0;
    }
    var_ptr added(msg_var::make(msg->take_room(msg_var::block_size(name_len, value_len)), hash, name, name_len, value,
                                value_len, outbound));
    if (!added) return -1;
    msg->add(std::move(added));
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

}  // namespace

extern "C" {

struct cvn_msg *cvn_msg_alloc(void) {
  cvn_msg *msg = new (std::nothrow) cvn_msg;
  if (!msg) {
    cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, __func__, __LINE__, __FILE__);
    return nullptr;
  }
  live_msgs.fetch_add(1);
  return msg;
}

struct cvn_msg *cvn_msg_ref(const struct cvn_msg *msg) {
  if (!msg) return nullptr;
  cvn_msg *m = const_cast<cvn_msg *>(msg);
  m->refs.fetch_add(1, std::memory_order_relaxed);
  return m;
}

struct cvn_msg *cvn_msg_destroy(struct cvn_msg *msg) {
  if (msg && msg->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete msg;
    live_msgs.fetch_sub(1);
  }
  return nullptr;
}

#define CVN_MSG_SETTER(fn, field)                       \
  int fn(struct cvn_msg *msg, const char *fmt, ...) {   \
    va_list ap;                                         \
    va_start(ap, fmt);                                  \
    int res = set_field(msg, &cvn_msg::field, fmt, ap); \
    va_end(ap);                                         \
    return res;                                         \
  }

CVN_MSG_SETTER(cvn_msg_set_to, to)
CVN_MSG_SETTER(cvn_msg_set_from, from)
CVN_MSG_SETTER(cvn_msg_set_body, body)
CVN_MSG_SETTER(cvn_msg_set_context, context)
CVN_MSG_SETTER(cvn_msg_set_exten, exten)

const char *cvn_msg_get_to(const struct cvn_msg *msg) { return get_field(msg, &cvn_msg::to); }
const char *cvn_msg_get_from(const struct cvn_msg *msg) { return get_field(msg, &cvn_msg::from); }
const char *cvn_msg_get_context(const struct cvn_msg *msg) { return get_field(msg, &cvn_msg::context); }
const char *cvn_msg_get_exten(const struct cvn_msg *msg) { return get_field(msg, &cvn_msg::exten); }
const char *cvn_msg_get_body(const struct cvn_msg *msg) {
  if (!msg) return nullptr;
  std::lock_guard<std::mutex> g(msg->lock);
  return msg->has_body ? msg->body.c_str() : nullptr;
}

int cvn_msg_set_var(struct cvn_msg *msg, const char *name, const char *value) {
  return set_var(msg, name, value, false);
}

int cvn_msg_set_var_outbound(struct cvn_msg *msg, const char *name, const char *value) {
  return set_var(msg, name, value, true);
}

const char *cvn_msg_get_var(const struct cvn_msg *msg, const char *name) {
  if (!msg || !name) return nullptr;
  size_t len;
  const uint32_t hash = fold_hash(name, &len);
  std::lock_guard<std::mutex> g(msg->lock);
  const size_t at = msg->find(name, len, hash);
  return at == msg->vars.size() ? nullptr : msg->vars[at]->value();
}

struct cvn_msg_var_iterator *cvn_msg_var_iterator_init(const struct cvn_msg *msg) {
  if (!msg) return nullptr;
  using entry = cvn_msg_var_iterator::entry;
  std::lock_guard<std::mutex> g(msg->lock);
  size_t bytes = 0;
  for (const var_ptr &v : msg->vars) bytes += v->name_len + 1 + v->value_len + 1;
  const size_t count = msg->vars.size();
  auto *it = static_cast<cvn_msg_var_iterator *>(malloc(sizeof(cvn_msg_var_iterator) + count * sizeof(entry) + bytes));
  if (!it) return nullptr;
  it->count = count;
  it->pos = 0;
  char *text = reinterpret_cast<char *>(it->entries() + count);
  entry *e = it->entries();
  for (const var_ptr &v : msg->vars) {
    e->name = text;
    memcpy(text, v->name(), v->name_len + 1);
    text += v->name_len + 1;
    e->value = text;
    memcpy(text, v->value(), v->value_len + 1);
    text += v->value_len + 1;
    e->outbound = v->outbound;
    ++e;
  }
  return it;
}

int cvn_msg_var_iterator_next(struct cvn_msg_var_iterator *iter, const char **name, const char **value, int *outbound) {
  if (!iter || iter->pos >= iter->count) return 0;
  const cvn_msg_var_iterator::entry &v = iter->entries()[iter->pos++];
  if (name) *name = v.name;
  if (value) *value = v.value;
  if (outbound) *outbound = v.outbound ? 1 : 0;
  return 1;
}

int cvn_msg_var_iterator_next_outbound(struct cvn_msg_var_iterator *iter, const char **name, const char **value) {
  int outbound = 0;
  while (cvn_msg_var_iterator_next(iter, name, value, &outbound))
    if (outbound) return 1;
  return 0;
}

void cvn_msg_var_iterator_destroy(struct cvn_msg_var_iterator *iter) { free(iter); }

}  // extern "C"

namespace corvane {

void msg_mark_all_outbound(cvn_msg *msg) {
  if (!msg) return;
  std::lock_guard<std::mutex> g(msg->lock);
  for (var_ptr &v : msg->vars) v->outbound = true;
}

msg_copy msg_snapshot(const cvn_msg *msg) {
  msg_copy r;
  if (!msg) return r;
  std::lock_guard<std::mutex> g(msg->lock);
  r.to.assign(msg->to.data(), msg->to.size());
  r.from.assign(msg->from.data(), msg->from.size());
  r.context.assign(msg->context.data(), msg->context.size());
  r.exten.assign(msg->exten.data(), msg->exten.size());
  r.body.assign(msg->body.data(), msg->body.size());
  r.has_body = msg->has_body;
  r.vars.reserve(msg->vars.size());
  for (const var_ptr &v : msg->vars) r.vars.push_back(msg_copy_var{v->name(), v->value(), v->outbound});
  return r;
}

long msg_live_count(void) { return live_msgs.load(); }

}  // namespace corvane
