/* Reference-counted objects with a recursive lock each, and hash containers of them. */
#ifndef CORVANE_OBJECT_H
#define CORVANE_OBJECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*cvo_destructor_fn)(void *obj);

/* A zero-filled object of `size` bytes with one reference for the caller, or NULL (logged as an
 * allocation failure). The destructor, if any, runs when the last reference is dropped. */
void *__cvo_alloc(size_t size, cvo_destructor_fn destructor, const char *tag, const char *file, int line,
                  const char *func);
/* Adds `delta` references (-1 drops one) and returns the count before the change; -1 for NULL. */
int __cvo_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *func);
/* The object's own recursive lock. */
int __cvo_lock(void *obj, const char *file, const char *func, int line, const char *var);
int __cvo_unlock(void *obj, const char *file, const char *func, int line, const char *var);
/* The number of references held; for tests and diagnostics. */
int cvo_refcount(void *obj);

#define cvo_alloc(size, destructor) __cvo_alloc((size), (destructor), "", __FILE__, __LINE__, __func__)
#define cvo_ref(obj, delta) __cvo_ref((obj), (delta), "", __FILE__, __LINE__, __func__)
#define cvo_lock(obj) __cvo_lock((obj), __FILE__, __func__, __LINE__, #obj)
#define cvo_unlock(obj) __cvo_unlock((obj), __FILE__, __func__, __LINE__, #obj)

/* Callback answers. */
enum cvo_callback_result {
  CMP_MATCH = 0x1, /* this object matches */
  CMP_STOP = 0x2,  /* stop the walk */
};

/* Search and walk flags. The combinations the module uses: 0 (first match as a new reference),
 * 6 (visit every object, return nothing), 7 (also unlink every match), 8 (find by key record),
 * 9 (find by key record and unlink), 16 (find by the key itself). */
enum cvo_search_flags {
  OBJ_UNLINK = 0x1,   /* unlink what matches */
  OBJ_NODATA = 0x2,   /* return no reference */
  OBJ_MULTIPLE = 0x4, /* do not stop at the first match */
  OBJ_POINTER = 0x8,  /* the argument is a record of the container's type carrying the key */
  OBJ_KEY = 0x10,     /* the argument is the key itself; hash and compare callbacks get this flag */
};

/* Hash of an object (or of a key record, or with OBJ_KEY of a bare key): any int; the container
 * takes it as uint32_t. The bucket count fixes the order of walks (bucket by bucket, each in link
 * order; an object's bucket is its hash modulo the bucket count); lookups by key stay short
 * however many objects are linked. */
typedef int(cvo_hash_fn)(const void *obj, int flags);
/* Compare/visit callback: CMP_MATCH and/or CMP_STOP bits. */
typedef int(cvo_callback_fn)(void *obj, void *arg, int flags);

struct cvo_container;

struct cvo_container *__cvo_container_alloc(unsigned int n_buckets, cvo_hash_fn *hash_fn, cvo_callback_fn *cmp_fn,
                                            const char *tag, const char *file, int line, const char *func);
/* Links `obj` with a reference of the container's own; returns obj, or NULL on failure. */
void *__cvo_link(struct cvo_container *c, void *obj, const char *tag, const char *file, int line, const char *func);
/* Unlinks `obj` and drops the container's reference; returns NULL. */
void *__cvo_unlink(struct cvo_container *c, void *obj, const char *tag, const char *file, int line, const char *func);
/* With OBJ_POINTER, `arg` is a key record, with OBJ_KEY the key itself: only the objects of its
 * hash are searched with the compare callback, in the order a walk visits them. */
void *__cvo_find(struct cvo_container *c, void *arg, int flags, const char *tag, const char *file, int line,
                 const char *func);
/* Walks every object with `cb` (NULL matches all). Returns a new reference to the first match
 * unless OBJ_NODATA or OBJ_MULTIPLE is given. */
void *__cvo_callback(struct cvo_container *c, int flags, cvo_callback_fn *cb, void *arg, const char *tag,
                     const char *file, int line, const char *func);
int cvo_container_count(struct cvo_container *c);

#define cvo_container_alloc(n, hash, cmp) __cvo_container_alloc((n), (hash), (cmp), "", __FILE__, __LINE__, __func__)
#define cvo_link(c, obj) __cvo_link((c), (obj), "", __FILE__, __LINE__, __func__)
#define cvo_unlink(c, obj) __cvo_unlink((c), (obj), "", __FILE__, __LINE__, __func__)
#define cvo_find(c, arg, flags) __cvo_find((c), (arg), (flags), "", __FILE__, __LINE__, __func__)
#define cvo_callback(c, flags, cb, arg) __cvo_callback((c), (flags), (cb), (arg), "", __FILE__, __LINE__, __func__)

/* An iterator holds no lock between steps; objects unlinked meanwhile are skipped, the one it
 * returned last stays valid for its holder. */
struct cvo_iterator {
  struct cvo_container *c;
  void *state; /* host-private */
  int flags;
};

struct cvo_iterator cvo_iterator_init(struct cvo_container *c, int flags);
/* The next object as a new reference, or NULL at the end. */
void *__cvo_iterator_next(struct cvo_iterator *i, const char *tag, const char *file, int line, const char *func);
void cvo_iterator_destroy(struct cvo_iterator *i);

#define cvo_iterator_next(i) __cvo_iterator_next((i), "", __FILE__, __LINE__, __func__)

#ifdef __cplusplus
}
#endif

#endif
