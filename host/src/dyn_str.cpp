// Growable strings. The text is formatted into scratch space first, so arguments that point into
// the string itself (appending a string to itself) read the old content safely.
#include <stdio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_fail.h"
#include "corvane/logger.h"
#include "corvane/strings.h"

struct cvn_str {
  size_t len;   // bytes of text (NULs appended as bytes included)
  size_t size;  // bytes of `buf`, terminator included
  char *buf;
};

namespace {

// Makes room for `total` bytes of text plus the terminator; false when memory ran out (the
// string is unchanged then).
bool reserve(cvn_str *s, size_t total) {
  if (total < s->size) return true;
  if (total == SIZE_MAX) return false;
  size_t size = s->size ? s->size : 1;
  while (size <= total) size = size > SIZE_MAX / 2 ? total + 1 : size * 2;
  char *nb = static_cast<char *>(std::realloc(s->buf, size));
  if (!nb) return false;
  s->buf = nb;
  s->size = size;
  return true;
}

// Writes formatted text at `offset` under the max_len rule of the header; a negative max_len
// keeps the current allocation (no growth).
int put(cvn_str **bufp, ssize_t max_len, size_t offset, const char *fmt, va_list ap) {
  if (!bufp || !*bufp || !fmt) return -1;
  cvn_str *s = *bufp;
  va_list copy;
  va_copy(copy, ap);
  int need = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (need < 0) return -1;
  std::vector<char> scratch(static_cast<size_t>(need) + 1);
  vsnprintf(scratch.data(), scratch.size(), fmt, ap);

  size_t room = static_cast<size_t>(need);
  if (max_len != 0) {
    size_t limit = max_len > 0 ? static_cast<size_t>(max_len) - 1 : s->size - 1;
    room = offset >= limit ? 0 : std::min(room, limit - offset);
  }
  if (!reserve(s, offset + room)) return -1;
  std::memcpy(s->buf + offset, scratch.data(), room);
  s->len = offset + room;
  s->buf[s->len] = '\0';
  return static_cast<int>(room);
}

}  // namespace

extern "C" {

struct cvn_str *__cvn_str_create(size_t init_len, const char *file, int line, const char *func) {
  cvn_str *s = nullptr;
  if (!corvane::alloc_fail_take()) {
    s = static_cast<cvn_str *>(std::malloc(sizeof(cvn_str)));
    if (s) {
      s->size = init_len ? init_len : 1;
      s->len = 0;
      s->buf = static_cast<char *>(std::malloc(s->size));
      if (!s->buf) {
        std::free(s);
        s = nullptr;
      }
    }
  }
  if (!s) {
    // The text names cvn_str_create, the helper the caller asked.
    CORVANE_LOG_ALLOC_FAILURE(file, line, func);
    return nullptr;
  }
  s->buf[0] = '\0';
  return s;
}

void cvn_str_free(struct cvn_str *buf) {
  if (!buf) return;
  std::free(buf->buf);
  std::free(buf);
}

int cvn_str_set_va(struct cvn_str **buf, ssize_t max_len, const char *fmt, va_list ap) {
  return put(buf, max_len, 0, fmt, ap);
}

int cvn_str_append_va(struct cvn_str **buf, ssize_t max_len, const char *fmt, va_list ap) {
  if (!buf || !*buf) return -1;
  return put(buf, max_len, (*buf)->len, fmt, ap);
}

int cvn_str_set(struct cvn_str **buf, ssize_t max_len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int res = cvn_str_set_va(buf, max_len, fmt, ap);
  va_end(ap);
  return res;
}

int cvn_str_append(struct cvn_str **buf, ssize_t max_len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int res = cvn_str_append_va(buf, max_len, fmt, ap);
  va_end(ap);
  return res;
}

int cvn_str_append_bytes(struct cvn_str **buf, const char *bytes, size_t len) {
  if (!buf || !*buf || (!bytes && len)) return -1;
  cvn_str *s = *buf;
  if (len > SIZE_MAX - s->len - 1) return -1;
  if (len == 0) return 0;
  // The bytes may lie inside the string; remember where before it moves.
  auto addr = reinterpret_cast<uintptr_t>(bytes), start = reinterpret_cast<uintptr_t>(s->buf);
  bool inside = addr >= start && addr < start + s->size;
  size_t at = inside ? addr - start : 0;
  if (!reserve(s, s->len + len)) return -1;
  std::memmove(s->buf + s->len, inside ? s->buf + at : bytes, len);
  s->len += len;
  s->buf[s->len] = '\0';
  return 0;
}

void cvn_str_reset(struct cvn_str *buf) {
  if (!buf) return;
  buf->len = 0;
  buf->buf[0] = '\0';
}

char *cvn_str_buffer(const struct cvn_str *buf) { return buf ? buf->buf : nullptr; }

size_t cvn_str_strlen(const struct cvn_str *buf) { return buf ? buf->len : 0; }

size_t cvn_str_size(const struct cvn_str *buf) { return buf ? buf->size : 0; }

void cvn_copy_string(char *dst, const char *src, size_t size) {
  if (!dst || size == 0) return;
  if (!src) src = "";
  size_t n = strnlen(src, size - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

char *__cvn_strdup(const char *src, const char *file, int line, const char *func) {
  if (!src) return nullptr;
  char *copy = corvane::alloc_fail_take() ? nullptr : strdup(src);
  if (!copy) CORVANE_LOG_ALLOC_FAILURE(file, line, func);
  return copy;
}

}  // extern "C"
