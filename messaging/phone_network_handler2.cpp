// The message technology "moravi_phone" and its receive queue.
//
// The host calls receive_msg on whatever thread runs the dialplan's MessageSend; it only queues
// a copy of the message (and writes a wake-up word into a pipe when the reader sleeps on it), so
// the host's threads never wait for the module. A full queue refuses the message back to the
// host, so under overload what is queued waits behind a bounded number of others. The request service thread takes the
// messages off the queue one at a time, in the order they were queued, and sleeps on the pipe only when it is empty.
#include "phone_network_handler2.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "corvane/lock.h"
#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/object.h"
#include "corvane/utils.h"
#include "phone_drop_warning.h"
#include "phone_file_version.h"
#include "phone_host_ptr.h"
#include "scoped_lock.h"

PHONE_FILE_VERSION("phone_network_handler2.cpp", "$Revision: 224 $")

namespace {

// The word written to wake a waiting reader.
constexpr int WAKEUP_WORD = 0;

// Refusals of a full queue are counted and warned of at most once in this many seconds.
constexpr time_t QUEUE_FULL_WARN_INTERVAL = 5;
constexpr const char *QUEUE_FULL_TEXT =
    "The receive queue holds %d messages; a phone message was refused (%lu refused in all).\n";
phone_drop_warning queue_full_refusals(QUEUE_FULL_WARN_INTERVAL);

struct queue_node {
  queue_node *next;
  struct cvn_msg *msg;  // the module's own copy, owned by the queue
};

// Guards the queue, the order of nodes and wake-up words, and the pipe's write end (which is
// closed under it, so a callback in flight never writes to a closed descriptor). No other lock
// is taken while it is held.
PHONE_MUTEX_DEFINE_STATIC(read_queue_lock);
queue_node *queue_head PHONE_GUARDED_BY(read_queue_lock) = nullptr;
queue_node *queue_tail PHONE_GUARDED_BY(read_queue_lock) = nullptr;
int queue_count PHONE_GUARDED_BY(read_queue_lock) = 0;
// Whether the reader found the queue empty and waits (or is about to wait) on the pipe: only then
// does a queued message need a word to wake it.
bool reader_waiting PHONE_GUARDED_BY(read_queue_lock) = false;

// The pipe's two ends; -1 when not open. Changed under read_queue_lock; the read end is read
// without it by the service thread, which the module stops before it closes the pipe.
std::atomic<int> pipe_read_fd{-1};
std::atomic<int> pipe_write_fd{-1};

// Whether the technology is registered; touched only by the load and unload thread.
bool tech_registered = false;

int receive_msg(const struct cvn_msg *msg, const char *to, const char *from);

const struct cvn_msg_tech phone_msg_tech = {PHONE_MSG_TECH_NAME, receive_msg};

void free_node(queue_node *node) {
  cvn_msg_destroy(node->msg);
  cvo_ref(node, -1);
}

// Unlinks the head node; nullptr when the queue is empty. Call under read_queue_lock.
queue_node *pop_head_locked() PHONE_REQUIRES(read_queue_lock) {
  queue_node *node = queue_head;
  if (!node) return nullptr;
  queue_head = node->next;
  if (!queue_head) queue_tail = nullptr;
  queue_count--;
  return node;
}

// One wake-up word into the pipe. False when the pipe is closed or full. Call under
// read_queue_lock.
bool write_word_locked() PHONE_REQUIRES(read_queue_lock) {
  int fd = pipe_write_fd.load();
  if (fd < 0) return false;
  int word = WAKEUP_WORD;
  return write(fd, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word));
}

// Consumes every wake-up word there is; the read end never blocks.
void drain_words() {
  int fd = pipe_read_fd.load();
  if (fd < 0) return;
  int words[64];
  while (read(fd, words, sizeof(words)) == static_cast<ssize_t>(sizeof(words))) {
  }
}

struct var_iterator_free {
  void operator()(cvn_msg_var_iterator *it) const { cvn_msg_var_iterator_destroy(it); }
};

// A message of the module's own with the variables (inbound or outbound as they are) and the body
// of `msg`, which is all the read path reads of it; nullptr when memory ran out. The dialplan goes
// on with its message once MessageSend returns, and a later priority that sets a variable or the
// body frees the text it replaces, so the read path, which keeps pointers to a part's texts while
// it handles the part, reads this copy that nothing else holds. Made on the sending thread, before
// the callback returns, while the dialplan waits for it.
cvn_msg *copy_message(const cvn_msg *msg) {
  phone_msg_ptr copy(cvn_msg_alloc());
  if (!copy) return nullptr;
  const char *body = cvn_msg_get_body(msg);
  if (body && cvn_msg_set_body(copy.get(), "%s", body) != 0) return nullptr;
  std::unique_ptr<cvn_msg_var_iterator, var_iterator_free> it(cvn_msg_var_iterator_init(msg));
  if (!it) return nullptr;
  const char *name = nullptr;
  const char *value = nullptr;
  int outbound = 0;
  while (cvn_msg_var_iterator_next(it.get(), &name, &value, &outbound)) {
    const int res =
        outbound ? cvn_msg_set_var_outbound(copy.get(), name, value) : cvn_msg_set_var(copy.get(), name, value);
    if (res != 0) return nullptr;
  }
  return copy.release();
}

bool queue_full_locked() PHONE_REQUIRES(read_queue_lock) { return queue_count >= PHONE_RECEIVE_QUEUE_MAX; }

// Counts and, at most once per interval, logs one refusal of a full queue.
void note_queue_full() {
  if (const unsigned long refused = queue_full_refusals.note(std::string(), cvn_time_now()))
    cvn_log(LOG_WARNING, QUEUE_FULL_TEXT, PHONE_RECEIVE_QUEUE_MAX, refused);
}

// Queues a copy of the message for the service thread, or refuses it (-1) when the queue is full.
// The destination and origin are not used.
int receive_msg(const struct cvn_msg *msg, const char *, const char *) {
  bool full;
  {
    // A full queue refuses before any copy is made, so refusing costs the host's thread little.
    phone_scoped_lock guard(&read_queue_lock);
    full = queue_full_locked();
  }
  if (full) {
    note_queue_full();
    return -1;
  }
  auto *node = static_cast<queue_node *>(cvo_alloc(sizeof(queue_node), nullptr));
  if (!node) return -1;  // the host logged the allocation failure naming this function
  node->next = nullptr;
  node->msg = copy_message(msg);
  if (!node->msg) {
    cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, __func__, __LINE__, __FILE__);
    cvo_ref(node, -1);
    return -1;
  }

  {
    phone_scoped_lock guard(&read_queue_lock);
    if (pipe_write_fd.load() < 0) {
      // The technology is stopping (or not started): nothing may be queued any more.
      free_node(node);
      return -1;
    }
    if (!queue_full_locked()) {  // another thread may have filled it since the look above
      if (queue_tail) {
        queue_tail->next = node;
      } else {
        queue_head = node;
      }
      queue_tail = node;
      queue_count++;
      // A reader that is not waiting takes the node before it would wait. A word that does not
      // fit (the pipe is full) is not needed either: the reader is woken by the ones already there.
      if (reader_waiting) write_word_locked();
      return 0;
    }
  }
  free_node(node);
  note_queue_full();
  return -1;
}

void close_pipe_locked() {
  for (std::atomic<int> *end : {&pipe_read_fd, &pipe_write_fd}) {
    int fd = end->exchange(-1);
    if (fd >= 0) close(fd);
  }
}

void network_handler_destroy() {
  if (tech_registered) {
    cvn_msg_tech_unregister(&phone_msg_tech);
    tech_registered = false;
  }
  phone_scoped_lock guard(&read_queue_lock);
  close_pipe_locked();
  while (queue_node *node = pop_head_locked()) free_node(node);
}

}  // namespace

int phone_network_handler2_init(void) {
  queue_full_refusals.reset();
  {
    phone_scoped_lock guard(&read_queue_lock);
    close_pipe_locked();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds[0] = fds[1] = -1;
    }
    pipe_read_fd.store(fds[0]);
    pipe_write_fd.store(fds[1]);
  }
  if (pipe_read_fd.load() < 0) {
    network_handler_destroy();
    return -1;
  }
  if (cvn_msg_tech_register(&phone_msg_tech) != 0) {
    network_handler_destroy();
    return -1;
  }
  tech_registered = true;
  return 0;
}

int phone_network_handler2_destroy(void) {
  network_handler_destroy();
  return 0;
}

struct cvn_msg *phone_network_handler2_read_msg(int wait_ms) {
  queue_node *node = nullptr;
  {
    phone_scoped_lock guard(&read_queue_lock);
    node = pop_head_locked();
    if (!node) reader_waiting = true;
  }
  if (!node) {
    int fd = pipe_read_fd.load();
    if (fd >= 0) cvn_wait_for_input(fd, wait_ms);
    {
      phone_scoped_lock guard(&read_queue_lock);
      reader_waiting = false;
    }
    if (fd < 0) return nullptr;
    // Every word written while this reader waited is spent here, so none is left to end a later
    // wait early; the node a word announced is taken now (or was by an earlier read).
    drain_words();
    phone_scoped_lock guard(&read_queue_lock);
    node = pop_head_locked();
  }
  if (!node) return nullptr;
  struct cvn_msg *msg = node->msg;
  node->msg = nullptr;
  cvo_ref(node, -1);
  return msg;
}

int phone_network_handler2_write_msg(struct cvn_msg *msg) {
  cvn_msg_queue(msg);
  return 0;
}

void phone_network_handler2_wakeup(void) {
  phone_scoped_lock guard(&read_queue_lock);
  write_word_locked();
}

int phone_network_handler2_queued(void) {
  phone_scoped_lock guard(&read_queue_lock);
  return queue_count;
}
