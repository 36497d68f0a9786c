/*
 * Runs the object container, the thread wrappers and the lock wrappers under real threads. Six
 * workers share one container, mixing lookups, links, walks and callbacks, and once they are
 * joined a full walk must agree with the container's own count. The thread tests start probes that
 * report through atomic flags, then check thread names and the running thread count after a normal
 * end and after cancellation. The last test covers a mutex locked twice by its owner and a
 * condition wait that times out.
 */
#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "corvane/lock.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "corvane/utils.h"

namespace {

struct entry {
  char name[32];
  int hits;  // guarded by the entry's own lock
};

// Hashes the name's bytes as written, while entry_cmp ignores case. The two agree here because
// every name is spelled "Name" plus a number.
int entry_hash(const void *obj, int) {
  uint32_t h = 0;
  for (const char *p = static_cast<const entry *>(obj)->name; *p; ++p) h = h * 31u + static_cast<unsigned char>(*p);
  return static_cast<int>(h);
}

int entry_cmp(void *obj, void *arg, int) {
  return strcasecmp(static_cast<entry *>(obj)->name, static_cast<entry *>(arg)->name) == 0 ? (CMP_MATCH | CMP_STOP) : 0;
}

// Callbacks lock the object they are given, as the module's do.
int touch(void *obj, void *, int) {
  cvo_lock(obj);
  static_cast<entry *>(obj)->hits++;
  cvo_unlock(obj);
  return 0;
}

using ContainerConcurrency = host_core_test;

TEST_F(ContainerConcurrency, LinkUnlinkFindAndIterateFromSeveralThreads) {
  cvo_container *c = cvo_container_alloc(13, entry_hash, entry_cmp);
  constexpr int threads = 6, rounds = 2000, names = 40;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([c, t] {
      for (int i = 0; i < rounds; ++i) {
        entry key{};
        // Since 7 and 40 have no common factor, each thread passes through all 40 names in 40
        // rounds. Adding t makes the threads work on different names and operations in the same
        // round.
        snprintf(key.name, sizeof(key.name), "Name%d", (i * 7 + t) % names);
        switch ((i + t) % 4) {
          case 0: {
            // Looking up and then linking is not one atomic step: two threads can both miss a name
            // and both link it. Duplicates are therefore allowed, and the final check compares
            // counts rather than names.
            if (void *old = cvo_find(c, &key, OBJ_POINTER)) {  // keep the set small
              cvo_ref(old, -1);
              break;
            }
            auto *e = static_cast<entry *>(cvo_alloc(sizeof(entry), nullptr));
            // The name has to be in place before the link, as other threads can hash, compare and
            // lock the object from then on.
            std::memcpy(e->name, key.name, sizeof(key.name));
            cvo_link(c, e);
            // The container holds its own reference, so the creator's is dropped here.
            cvo_ref(e, -1);
            break;
          }
          case 1:
            if (void *e = cvo_find(c, &key, OBJ_POINTER | OBJ_UNLINK)) cvo_ref(e, -1);
            break;
          case 2: {
            cvo_iterator it = cvo_iterator_init(c, 0);
            while (void *e = cvo_iterator_next(&it)) {
              // The iterator hands out a reference, which keeps the entry valid here even if
              // another thread unlinks it meanwhile.
              touch(e, nullptr, 0);
              cvo_ref(e, -1);
            }
            cvo_iterator_destroy(&it);
            break;
          }
          default:
            cvo_callback(c, OBJ_NODATA | OBJ_MULTIPLE, touch, nullptr);
            if (void *e = cvo_find(c, &key, OBJ_POINTER)) cvo_ref(e, -1);
        }
      }
    });
  }
  for (std::thread &w : workers) w.join();
  int counted = 0;
  cvo_iterator it = cvo_iterator_init(c, 0);
  while (void *e = cvo_iterator_next(&it)) {
    ++counted;
    cvo_ref(e, -1);
  }
  cvo_iterator_destroy(&it);
  // With all workers joined nothing changes any more, so the walk and the kept count must match
  // exactly.
  EXPECT_EQ(counted, cvo_container_count(c));
  cvo_ref(c, -1);
}

struct thread_probe {
  char name[16];
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
};

void *probe_main(void *arg) {
  auto *p = static_cast<thread_probe *>(arg);
  pthread_getname_np(pthread_self(), p->name, sizeof(p->name));
  // Set after the name is written, so a thread that sees the flag can also read the full name.
  p->started = true;
  while (!p->release) cvn_wait_for_input(-1, 1);
  return nullptr;
}

void *very_long_thread_function_name(void *arg) { return probe_main(arg); }

using ThreadConcurrency = host_core_test;

TEST_F(ThreadConcurrency, ThreadsAreNamedAndCountedUntilTheyEnd) {
  int base = cvn_thread_count();
  thread_probe a, b;
  pthread_t ta, tb;
  ASSERT_EQ(cvn_pthread_create_stack(&ta, nullptr, probe_main, &a, CVN_STACKSIZE), 0);
  ASSERT_EQ(cvn_pthread_create_stack(&tb, nullptr, very_long_thread_function_name, &b, 0), 0);
  while (!a.started || !b.started) cvn_wait_for_input(-1, 1);
  // Both probes loop until released, so neither can leave the count before this check.
  EXPECT_EQ(cvn_thread_count(), base + 2);
  EXPECT_STREQ(a.name, "probe_main");
  EXPECT_STREQ(b.name, "very_long_threa");  // 15 characters
  a.release = b.release = true;
  pthread_join(ta, nullptr);
  pthread_join(tb, nullptr);
  EXPECT_TRUE(cvtest::wait_thread_count_at_most(base, 5000));
}

void *wait_forever(void *arg) {
  static_cast<thread_probe *>(arg)->started = true;
  for (;;) cvn_wait_for_input(-1, 1000);  // poll is a cancellation point
  return nullptr;
}

TEST_F(ThreadConcurrency, CancelledThreadsStopBeingCounted) {
  int base = cvn_thread_count();
  thread_probe p;
  pthread_t t;
  ASSERT_EQ(cvn_pthread_create_stack(&t, nullptr, wait_forever, &p, CVN_STACKSIZE), 0);
  while (!p.started) cvn_wait_for_input(-1, 1);
  // Cancellation is deferred by default: the thread ends when it next reaches a cancellation
  // point, here the poll inside its wait.
  pthread_cancel(t);
  pthread_join(t, nullptr);
  EXPECT_EQ(cvn_thread_count(), base);
}

TEST_F(ThreadConcurrency, RecursiveMutexAndTimedWait) {
  cvn_mutex_t m;
  cvn_cond_t cond;
  cvn_mutex_init(&m);
  cvn_cond_init(&cond);
  cvn_mutex_lock(&m);
  EXPECT_EQ(cvn_mutex_lock(&m), 0);  // re-entrant
  // Back to a single hold before the wait, because a condition wait gives up only one level of a
  // recursive lock.
  cvn_mutex_unlock(&m);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 10 * 1000 * 1000;
  // The nanoseconds must stay below one second: 995,000,000 plus 10,000,000 gives 1,005,000,000,
  // which becomes one more second and 5,000,000.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  // The wait returns with the mutex held again even on a timeout, hence the unlock that follows.
  EXPECT_EQ(cvn_cond_timedwait(&cond, &m, &deadline), ETIMEDOUT);
  cvn_mutex_unlock(&m);
  cvn_cond_destroy(&cond);
  cvn_mutex_destroy(&m);
}

}  // namespace

// Under AddressSanitizer, a thread ended by cancellation trips the sanitizer's own alternate
// signal stack handling at thread exit; this program's threads do without that stack.
extern "C" const char *__asan_default_options(void) { return "use_sigaltstack=0"; }
