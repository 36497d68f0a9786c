// Hash containers of objects. A container is itself an object (its lock is the container lock);
// each bucket is a doubly linked list of nodes in link order. Nodes that an iterator or a running
// walk holds stay in their list after their object is unlinked, marked unlinked, so that the
// holder can step on; the last holder removes them.
//
// The bucket count the caller asks for fixes the order of walks and iterators (bucket by bucket,
// each in link order), whatever the number of objects. Lookups by key go through a separate index
// of the linked objects by their full hash that doubles as the container fills, so a lookup stays
// short however many objects are linked. Each index chain keeps its objects in link order and a
// lookup visits only those of the key's own hash, which all lie in one bucket: it meets them in
// the order a walk of that bucket would.
//
// Callbacks (hash, compare, walk) run with the container lock held. A callback may lock the
// object it is given, read it, and even call back into the same container (the lock is
// re-entrant and the walk holds its current node), but objects linked during a walk may or may
// not be visited. References the container drops are released only after its lock is let go, so
// an object's destructor never runs under the container lock.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_fail.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "object_internal.h"

namespace {

struct node {
  void *obj;  // NULL once unlinked
  node *prev;
  node *next;
  unsigned bucket;
  int holds;  // iterators and walks standing on this node
  bool linked;
  uint32_t hash;     // the object's hash when it was linked
  node *index_prev;  // neighbours in the index chain, while linked
  node *index_next;
};

struct bucket {
  node *head;
  node *tail;
};

}  // namespace

struct cvo_container {
  cvo_hash_fn *hash;
  cvo_callback_fn *cmp;
  unsigned n_buckets;
  bucket *buckets;
  int count;  // linked objects
  // The index by full hash (only with a hash callback): n_index chains of linked nodes, each in
  // link order; n_index is n_buckets times a power of two.
  size_t n_index;
  bucket *index;
};

namespace {

// Holds the container lock for a scope.
class container_guard {
 public:
  explicit container_guard(cvo_container *c) : c_(c) { cvo_lock(c_); }
  ~container_guard() { cvo_unlock(c_); }
  container_guard(const container_guard &) = delete;
  container_guard &operator=(const container_guard &) = delete;

 private:
  cvo_container *c_;
};

// References the container gave up while locked; released when this goes out of scope, after the
// guard declared below it has unlocked.
class deferred_release {
 public:
  deferred_release() = default;
  ~deferred_release() {
    for (void *obj : objs_) cvo_ref(obj, -1);
  }
  deferred_release(const deferred_release &) = delete;
  deferred_release &operator=(const deferred_release &) = delete;
  void add(void *obj) { objs_.push_back(obj); }

 private:
  std::vector<void *> objs_;
};

struct iterator_state {
  node *cur;        // the node last returned (held), or NULL before the first step
  unsigned bucket;  // where the walk stands
  bool done;
};

// The hash of an object or key record (OBJ_POINTER) or of a bare key (OBJ_KEY). Any int the
// callback returns is taken as uint32_t, so negative hashes index in range.
uint32_t hash_of(const cvo_container *c, const void *obj_or_key, int flags) {
  return c->hash ? static_cast<uint32_t>(c->hash(obj_or_key, flags)) : 0;
}

// The index chain of a hash. Module hashes of similar names (numbered phones and lines) differ
// mostly in their low bits and fill some chains more than others; the hash is mixed first so
// that every bit counts. Doubling the index still splits each chain in two, as index_grow
// relies on.
size_t chain_of(uint32_t h, size_t n_index) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h % n_index;
}

void index_append(bucket *index, size_t n_index, node *n) {
  bucket &b = index[chain_of(n->hash, n_index)];
  n->index_next = nullptr;
  n->index_prev = b.tail;
  if (b.tail)
    b.tail->index_next = n;
  else
    b.head = n;
  b.tail = n;
}

void index_remove(cvo_container *c, node *n) {
  if (!c->index) return;
  bucket &b = c->index[chain_of(n->hash, c->n_index)];
  if (n->index_prev)
    n->index_prev->index_next = n->index_next;
  else
    b.head = n->index_next;
  if (n->index_next)
    n->index_next->index_prev = n->index_prev;
  else
    b.tail = n->index_prev;
  n->index_prev = n->index_next = nullptr;
}

// Doubles the index once it holds more objects than chains. Each new chain takes its nodes from
// one old chain, in their order. When the larger index cannot be had the old one stays: lookups
// are longer, never wrong.
void index_grow(cvo_container *c) {
  if (!c->index || static_cast<size_t>(c->count) <= c->n_index) return;
  size_t grown = c->n_index * 2;
  if (grown / 2 != c->n_index || grown > (size_t{1} << 31)) return;
  auto *index = static_cast<bucket *>(std::calloc(grown, sizeof(bucket)));
  if (!index) return;
  for (size_t i = 0; i < c->n_index; ++i) {
    node *n = c->index[i].head;
    while (n) {
      node *next = n->index_next;
      index_append(index, grown, n);
      n = next;
    }
  }
  std::free(c->index);
  c->index = index;
  c->n_index = grown;
}

void remove_node(cvo_container *c, node *n) {
  bucket &b = c->buckets[n->bucket];
  if (n->prev)
    n->prev->next = n->next;
  else
    b.head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    b.tail = n->prev;
  delete n;
}

// Marks `n` unlinked and hands back the container's reference to its object. The node stays in
// its list: whoever holds it removes it when letting go (release_hold), else the caller does.
void *detach(cvo_container *c, node *n) {
  void *obj = n->obj;
  n->obj = nullptr;
  n->linked = false;
  c->count--;
  index_remove(c, n);
  return obj;
}

void release_hold(cvo_container *c, node *n) {
  if (!n) return;
  if (--n->holds == 0 && !n->linked) remove_node(c, n);
}

void container_destroy(void *obj) {
  auto *c = static_cast<cvo_container *>(obj);
  std::vector<void *> objs;
  for (unsigned b = 0; b < c->n_buckets; ++b) {
    node *n = c->buckets[b].head;
    while (n) {
      node *next = n->next;
      if (n->linked) objs.push_back(n->obj);
      delete n;
      n = next;
    }
  }
  std::free(c->buckets);
  c->buckets = nullptr;
  std::free(c->index);
  c->index = nullptr;
  c->count = 0;
  for (void *o : objs) cvo_ref(o, -1);
}

// Runs `cb` on node `n` (held meanwhile) for a walk; true when the walk ends there.
bool visit(cvo_container *c, node *n, int flags, cvo_callback_fn *cb, void *arg, void **result,
           deferred_release &released) {
  bool stop = false;
  n->holds++;
  int r = cb ? cb(n->obj, arg, flags) : CMP_MATCH;
  if ((r & CMP_MATCH) && n->linked) {
    if (!(flags & (OBJ_NODATA | OBJ_MULTIPLE))) {
      // The caller's new reference: the container's own when unlinking, else a fresh one.
      *result = (flags & OBJ_UNLINK) ? detach(c, n) : n->obj;
      if (!(flags & OBJ_UNLINK)) cvo_ref(*result, +1);
      stop = true;
    } else if (flags & OBJ_UNLINK) {
      released.add(detach(c, n));
    }
  }
  if (r & CMP_STOP) stop = true;
  return stop;
}

// A search by key: the candidates of the key's index chain that have its hash, taken (and held)
// before any callback runs, since a callback may link or unlink and so change the chain or the
// index.
void *walk_index(cvo_container *c, int flags, cvo_callback_fn *cb, void *arg, deferred_release &released) {
  uint32_t h = hash_of(c, arg, flags & (OBJ_POINTER | OBJ_KEY));
  // Chains are short; a long one (a poor hash) spills into the heap.
  constexpr size_t INLINE = 16;
  node *inline_candidates[INLINE];
  std::vector<node *> more;
  size_t count = 0;
  for (node *n = c->index[chain_of(h, c->n_index)].head; n; n = n->index_next) {
    // Only an object of the key's own hash can be the one sought; the others of the chain are
    // not visited, so their objects are not even read.
    if (n->hash != h) continue;
    n->holds++;
    if (count < INLINE)
      inline_candidates[count] = n;
    else
      more.push_back(n);
    ++count;
  }
  void *result = nullptr;
  bool stop = false;
  for (size_t i = 0; i < count; ++i) {
    node *n = i < INLINE ? inline_candidates[i] : more[i - INLINE];
    if (!stop && n->linked) stop = visit(c, n, flags, cb, arg, &result, released);
    release_hold(c, n);
  }
  return result;
}

// The walk behind cvo_find and cvo_callback.
void *walk(cvo_container *c, int flags, cvo_callback_fn *cb, void *arg) {
  deferred_release released;
  container_guard guard(c);
  if ((flags & (OBJ_POINTER | OBJ_KEY)) && arg && c->hash) return walk_index(c, flags, cb, arg, released);
  void *result = nullptr;
  bool stop = false;
  for (unsigned b = 0; b < c->n_buckets && !stop; ++b) {
    node *n = c->buckets[b].head;
    while (n && !stop) {
      if (!n->linked) {
        n = n->next;
        continue;
      }
      stop = visit(c, n, flags, cb, arg, &result, released);
      node *next = n->next;
      release_hold(c, n);
      n = next;
    }
  }
  return result;
}

}  // namespace

extern "C" {

struct cvo_container *__cvo_container_alloc(unsigned int n_buckets, cvo_hash_fn *hash_fn, cvo_callback_fn *cmp_fn,
                                            const char *, const char *file, int line, const char *func) {
  if (n_buckets == 0) n_buckets = 1;
  cvo_container *c = nullptr;
  if (!corvane::alloc_fail_take()) {
    c = static_cast<cvo_container *>(corvane::object_alloc_unchecked(sizeof(cvo_container), container_destroy));
    if (c) {
      c->buckets = static_cast<bucket *>(std::calloc(n_buckets, sizeof(bucket)));
      if (hash_fn) c->index = static_cast<bucket *>(std::calloc(n_buckets, sizeof(bucket)));
      if (!c->buckets || (hash_fn && !c->index)) {
        cvo_ref(c, -1);
        c = nullptr;
      }
    }
  }
  if (!c) {
    CORVANE_LOG_ALLOC_FAILURE(file, line, func);
    return nullptr;
  }
  c->hash = hash_fn;
  c->cmp = cmp_fn;
  c->n_buckets = n_buckets;
  c->n_index = n_buckets;
  return c;
}

void *__cvo_link(struct cvo_container *c, void *obj, const char *, const char *, int, const char *) {
  if (!c || !obj) return nullptr;
  node *n = corvane::link_fail_take() ? nullptr
                                      : new (std::nothrow) node{obj, nullptr, nullptr, 0, 0, true, 0, nullptr, nullptr};
  if (!n) return nullptr;
  container_guard guard(c);
  n->hash = hash_of(c, obj, OBJ_POINTER);
  n->bucket = n->hash % c->n_buckets;
  cvo_ref(obj, +1);
  bucket &b = c->buckets[n->bucket];
  n->prev = b.tail;
  if (b.tail)
    b.tail->next = n;
  else
    b.head = n;
  b.tail = n;
  c->count++;
  if (c->index) {
    index_append(c->index, c->n_index, n);
    index_grow(c);
  }
  return obj;
}

void *__cvo_unlink(struct cvo_container *c, void *obj, const char *, const char *, int, const char *) {
  if (!c || !obj) return nullptr;
  deferred_release released;
  container_guard guard(c);
  // Its own index chain first; then everywhere, in case the key changed after it was linked.
  if (c->index) {
    for (node *n = c->index[chain_of(hash_of(c, obj, OBJ_POINTER), c->n_index)].head; n; n = n->index_next) {
      if (n->obj == obj) {
        released.add(detach(c, n));
        if (n->holds == 0) remove_node(c, n);
        return nullptr;
      }
    }
  }
  for (unsigned b = 0; b < c->n_buckets; ++b) {
    for (node *n = c->buckets[b].head; n; n = n->next) {
      if (n->linked && n->obj == obj) {
        released.add(detach(c, n));
        if (n->holds == 0) remove_node(c, n);
        return nullptr;
      }
    }
  }
  return nullptr;
}

void *__cvo_find(struct cvo_container *c, void *arg, int flags, const char *, const char *, int, const char *) {
  if (!c) return nullptr;
  return walk(c, flags, c->cmp, arg);
}

void *__cvo_callback(struct cvo_container *c, int flags, cvo_callback_fn *cb, void *arg, const char *, const char *,
                     int, const char *) {
  if (!c) return nullptr;
  return walk(c, flags, cb, arg);
}

int cvo_container_count(struct cvo_container *c) {
  if (!c) return 0;
  container_guard guard(c);
  return c->count;
}

struct cvo_iterator cvo_iterator_init(struct cvo_container *c, int flags) {
  cvo_iterator it{c, nullptr, flags};
  if (!c) return it;
  auto *st = new (std::nothrow) iterator_state{nullptr, 0, false};
  if (!st) {
    it.c = nullptr;
    return it;
  }
  cvo_ref(c, +1);  // the container outlives the iterator
  it.state = st;
  return it;
}

void *__cvo_iterator_next(struct cvo_iterator *i, const char *, const char *, int, const char *) {
  if (!i || !i->c || !i->state) return nullptr;
  auto *st = static_cast<iterator_state *>(i->state);
  if (st->done) return nullptr;
  cvo_container *c = i->c;
  container_guard guard(c);
  node *n = st->cur ? st->cur->next : c->buckets[st->bucket].head;
  for (;;) {
    while (n && !n->linked) n = n->next;
    if (n) break;
    if (++st->bucket >= c->n_buckets) break;
    n = c->buckets[st->bucket].head;
  }
  node *prev = st->cur;
  void *obj = nullptr;
  if (n) {
    n->holds++;
    st->cur = n;
    if (i->flags & OBJ_UNLINK) {
      obj = detach(c, n);  // the container's reference becomes the caller's
    } else {
      obj = n->obj;
      cvo_ref(obj, +1);
    }
  } else {
    st->cur = nullptr;
    st->done = true;
  }
  release_hold(c, prev);
  return obj;
}

void cvo_iterator_destroy(struct cvo_iterator *i) {
  if (!i || !i->state) return;
  auto *st = static_cast<iterator_state *>(i->state);
  if (i->c) {
    {
      container_guard guard(i->c);
      release_hold(i->c, st->cur);
    }
    cvo_ref(i->c, -1);
  }
  delete st;
  i->state = nullptr;
  i->c = nullptr;
}

}  // extern "C"
