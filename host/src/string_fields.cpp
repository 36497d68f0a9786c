// String fields: every text of a record lives in the record's pool, a list of blocks that is
// freed at once. A field set again reuses its own storage when the new text fits, so records that
// are refreshed on every reload do not grow their pool without end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc_fail.h"
#include "corvane/logger.h"
#include "corvane/strings.h"

namespace {

// What every unset field points at; never written.
const char empty_text[1] = "";

struct block {
  block *next;
  size_t size;  // bytes after this header
  size_t used;
};

// Each text is stored after its capacity, so a later set can tell whether it fits in place.
struct text_slot {
  size_t capacity;  // bytes for the text, terminator included
};

}  // namespace

struct cvn_string_pool {
  block *blocks;     // newest first; allocation happens in the newest
  size_t next_size;  // size of the next block to allocate
};

namespace {

constexpr size_t slot_align = alignof(text_slot);

size_t round_up(size_t n) { return (n + slot_align - 1) / slot_align * slot_align; }

block *new_block(size_t size) {
  void *mem = std::malloc(sizeof(block) + size);
  if (!mem) return nullptr;
  auto *b = static_cast<block *>(mem);
  b->next = nullptr;
  b->size = size;
  b->used = 0;
  return b;
}

void free_pool(cvn_string_pool *pool) {
  if (!pool) return;
  for (block *b = pool->blocks; b;) {
    block *next = b->next;
    std::free(b);
    b = next;
  }
  std::free(pool);
}

void reset_fields(const char **begin, const char **end) {
  if (!begin || !end) return;
  for (const char **f = begin + 1; f < end; ++f) *f = empty_text;
}

// Storage for a text of `need` bytes (terminator included) from the pool, or NULL.
char *pool_take(cvn_string_pool *pool, size_t need) {
  if (need > SIZE_MAX / 2) return nullptr;
  size_t want = round_up(sizeof(text_slot) + need);
  block *b = pool->blocks;
  if (!b || b->size - b->used < want) {
    size_t size = pool->next_size;
    while (size < want) size *= 2;
    block *nb = new_block(size);
    if (!nb) return nullptr;
    nb->next = pool->blocks;
    pool->blocks = nb;
    pool->next_size = size * 2 > size ? size * 2 : size;
    b = nb;
  }
  char *base = reinterpret_cast<char *>(b + 1) + b->used;
  b->used += want;
  auto *slot = reinterpret_cast<text_slot *>(base);
  slot->capacity = want - sizeof(text_slot);
  return base + sizeof(text_slot);
}

size_t capacity_of(const char *text) { return reinterpret_cast<const text_slot *>(text - sizeof(text_slot))->capacity; }

}  // namespace

extern "C" {

int __cvn_string_field_init(struct cvn_string_pool **pool, const char **begin, const char **end, size_t size,
                            const char *file, int line, const char *func) {
  if (!pool) return -1;
  free_pool(*pool);
  *pool = nullptr;
  reset_fields(begin, end);
  if (size == 0) return 0;
  cvn_string_pool *p = nullptr;
  if (!corvane::alloc_fail_take()) {
    p = static_cast<cvn_string_pool *>(std::malloc(sizeof(cvn_string_pool)));
    if (p) {
      size_t first = round_up(size < 64 ? 64 : size);
      p->blocks = new_block(first);
      p->next_size = first * 2;
      if (!p->blocks) {
        std::free(p);
        p = nullptr;
      }
    }
  }
  if (!p) {
    CORVANE_LOG_ALLOC_FAILURE(file, line, func);
    return -1;
  }
  *pool = p;
  return 0;
}

int __cvn_string_field_set(struct cvn_string_pool **pool, const char **field, const char *value) {
  if (!pool || !*pool || !field) return -1;
  const char *cur = *field;
  if (!value || !*value) {
    // Emptied in place: the field keeps its storage for the text a refresh sets next.
    if (cur && cur != empty_text)
      const_cast<char *>(cur)[0] = '\0';
    else
      *field = empty_text;
    return 0;
  }
  size_t need = std::strlen(value) + 1;
  if (cur && cur != empty_text && capacity_of(cur) >= need) {
    // memmove: the new value may be (part of) the old one.
    std::memmove(const_cast<char *>(cur), value, need);
    return 0;
  }
  char *dst = pool_take(*pool, need);
  if (!dst) return -1;
  std::memcpy(dst, value, need);
  *field = dst;
  return 0;
}

}  // extern "C"
