// Message objects: fixed fields, a body and case-insensitive variables, reference counted.
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/logger.h"
#include "msg_internal.h"

namespace {

struct msg_var {
  std::string name;
  std::string value;
  bool outbound;
};

std::atomic<long> live_msgs{0};

// The lookup key of a variable name: its ASCII lower-case form.
std::string fold_name(const char *name) {
  std::string key(name);
  for (char &c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

struct cvn_msg {
  std::atomic<int> refs{1};
  mutable std::mutex lock;  // guards every field below
  std::string to, from, body, context, exten;
  bool has_body = false;
  // The variables in the order first set, and an index by folded name, so that setting and
  // reading one costs the same however many the message holds (a request may carry thousands
  // of headers). Names are unique without regard to case.
  std::list<msg_var> vars;
  std::unordered_map<std::string, std::list<msg_var>::iterator> by_name;

  msg_var *find(const char *name) {
    auto it = by_name.find(fold_name(name));
    return it == by_name.end() ? nullptr : &*it->second;
  }
  const msg_var *find(const char *name) const { return const_cast<cvn_msg *>(this)->find(name); }
};

struct cvn_msg_var_iterator {
  std::vector<msg_var> vars;
  size_t pos = 0;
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

int set_field(cvn_msg *msg, std::string cvn_msg::*field, const char *fmt, va_list ap) {
  if (!msg || !fmt) return -1;
  std::string value;
  if (!vformat(value, fmt, ap)) return -1;
  std::lock_guard<std::mutex> g(msg->lock);
  (msg->*field).swap(value);
  if (field == &cvn_msg::body) msg->has_body = true;
  return 0;
}

const char *get_field(const cvn_msg *msg, std::string cvn_msg::*field) {
  if (!msg) return "";
  std::lock_guard<std::mutex> g(msg->lock);
  return (msg->*field).c_str();
}

int set_var(cvn_msg *msg, const char *name, const char *value, bool outbound) {
  if (!msg || !name || !*name) return -1;
  std::string key = fold_name(name);
  std::lock_guard<std::mutex> g(msg->lock);
  auto found = msg->by_name.find(key);
  if (!value || !*value) {
    if (found != msg->by_name.end()) {
      msg->vars.erase(found->second);
      msg->by_name.erase(found);
    }
    return 0;
  }
  if (found != msg->by_name.end()) {
    found->second->value = value;
    found->second->outbound = outbound;
  } else {
    msg->vars.push_back(msg_var{name, value, outbound});
    msg->by_name.emplace(std::move(key), std::prev(msg->vars.end()));
  }
  return 0;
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

const char *cvn_msg_get_to(const struct cvn_msg *msg) {
  return get_field(msg, &cvn_msg::to);
}
const char *cvn_msg_get_from(const struct cvn_msg *msg) {
  return get_field(msg, &cvn_msg::from);
}
const char *cvn_msg_get_context(const struct cvn_msg *msg) {
  return get_field(msg, &cvn_msg::context);
}
const char *cvn_msg_get_exten(const struct cvn_msg *msg) {
  return get_field(msg, &cvn_msg::exten);
}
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
  std::lock_guard<std::mutex> g(msg->lock);
  const msg_var *v = msg->find(name);
  return v ? v->value.c_str() : nullptr;
}

struct cvn_msg_var_iterator *cvn_msg_var_iterator_init(const struct cvn_msg *msg) {
  if (!msg) return nullptr;
  cvn_msg_var_iterator *it = new (std::nothrow) cvn_msg_var_iterator;
  if (!it) return nullptr;
  std::lock_guard<std::mutex> g(msg->lock);
  it->vars.assign(msg->vars.begin(), msg->vars.end());
  return it;
}

int cvn_msg_var_iterator_next(struct cvn_msg_var_iterator *iter, const char **name, const char **value, int *outbound) {
  if (!iter || iter->pos >= iter->vars.size()) return 0;
  const msg_var &v = iter->vars[iter->pos++];
  if (name) *name = v.name.c_str();
  if (value) *value = v.value.c_str();
  if (outbound) *outbound = v.outbound ? 1 : 0;
  return 1;
}

int cvn_msg_var_iterator_next_outbound(struct cvn_msg_var_iterator *iter, const char **name, const char **value) {
  int outbound = 0;
  while (cvn_msg_var_iterator_next(iter, name, value, &outbound))
    if (outbound) return 1;
  return 0;
}

void cvn_msg_var_iterator_destroy(struct cvn_msg_var_iterator *iter) {
  delete iter;
}

}  // extern "C"

namespace corvane {

void msg_mark_all_outbound(cvn_msg *msg) {
  if (!msg) return;
  std::lock_guard<std::mutex> g(msg->lock);
  for (msg_var &v : msg->vars) v.outbound = true;
}

msg_copy msg_snapshot(const cvn_msg *msg) {
  msg_copy r;
  if (!msg) return r;
  std::lock_guard<std::mutex> g(msg->lock);
  r.to = msg->to;
  r.from = msg->from;
  r.context = msg->context;
  r.exten = msg->exten;
  r.body = msg->body;
  r.has_body = msg->has_body;
  for (const msg_var &v : msg->vars) r.vars.push_back(msg_copy_var{v.name, v.value, v.outbound});
  return r;
}

long msg_live_count(void) {
  return live_msgs.load();
}

}  // namespace corvane
