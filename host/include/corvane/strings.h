/* Pooled string fields of a record, and growable dynamic strings. */
#ifndef CORVANE_STRINGS_H
#define CORVANE_STRINGS_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- String fields ----
 * A record declares its fields between two markers; each field is a `const char *` that always
 * points at a NUL-terminated text ("" when unset), owned by the record's pool:
 *
 *   struct rec {
 *     CVN_DECLARE_STRING_FIELDS(
 *       CVN_STRING_FIELD(name);
 *       CVN_STRING_FIELD(context);
 *     );
 *   };
 */
struct cvn_string_pool;

#define CVN_STRING_FIELD(name) const char *name
#define CVN_DECLARE_STRING_FIELDS(fields) \
  struct cvn_string_pool *__field_pool;   \
  const char *__field_begin;              \
  fields;                                 \
  const char *__field_end

/* size > 0: creates the pool with that initial capacity and sets every field to "";
 * size 0: frees the pool and resets every field to "". Returns 0, or -1 when allocation failed. */
int __cvn_string_field_init(struct cvn_string_pool **pool, const char **begin, const char **end, size_t size,
                            const char *file, int line, const char *func);
/* Sets one field to a copy of `value`; NULL or "" gives "". Returns 0, or -1 (field unchanged). */
int __cvn_string_field_set(struct cvn_string_pool **pool, const char **field, const char *value);

#define cvn_string_field_init(x, size)                                                                            \
  __cvn_string_field_init(&(x)->__field_pool, &(x)->__field_begin, &(x)->__field_end, (size), __FILE__, __LINE__, \
                          __func__)
#define cvn_string_field_free_memory(x) \
  __cvn_string_field_init(&(x)->__field_pool, &(x)->__field_begin, &(x)->__field_end, 0, __FILE__, __LINE__, __func__)
#define cvn_string_field_set(x, field, data) __cvn_string_field_set(&(x)->__field_pool, &(x)->field, (data))

/* ---- Dynamic strings ---- */
struct cvn_str;

/* An empty string with room for `init_len` bytes, or NULL (logged as an allocation failure
 * naming cvn_str_create). */
struct cvn_str *__cvn_str_create(size_t init_len, const char *file, int line, const char *func);
#define cvn_str_create(init_len) __cvn_str_create((init_len), __FILE__, __LINE__, __func__)
void cvn_str_free(struct cvn_str *buf);

/* Replace (set) or append formatted text. max_len 0 grows without limit; max_len > 0 caps the
 * total length at max_len - 1 bytes (the rest is cut). Returns the length written, or -1. */
int cvn_str_set(struct cvn_str **buf, ssize_t max_len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int cvn_str_append(struct cvn_str **buf, ssize_t max_len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int cvn_str_set_va(struct cvn_str **buf, ssize_t max_len, const char *fmt, va_list ap);
int cvn_str_append_va(struct cvn_str **buf, ssize_t max_len, const char *fmt, va_list ap);
/* Appends `len` raw bytes (may hold NULs). Returns 0 or -1. */
int cvn_str_append_bytes(struct cvn_str **buf, const char *bytes, size_t len);
void cvn_str_reset(struct cvn_str *buf);

/* The content (always NUL-terminated) and its length. */
char *cvn_str_buffer(const struct cvn_str *buf);
size_t cvn_str_strlen(const struct cvn_str *buf);
size_t cvn_str_size(const struct cvn_str *buf);

/* Bounded copy that always terminates: at most size - 1 bytes of src. */
void cvn_copy_string(char *dst, const char *src, size_t size);

/* A malloc'ed copy of `src` (freed with free()), or NULL, logged as an allocation failure naming
 * the caller of cvn_strdup. A NULL `src` gives NULL without a log line. */
char *__cvn_strdup(const char *src, const char *file, int line, const char *func);
#define cvn_strdup(src) __cvn_strdup((src), __FILE__, __LINE__, __func__)

#ifdef __cplusplus
}
#endif

#endif
