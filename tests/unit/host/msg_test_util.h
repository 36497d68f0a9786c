// Helpers of the message-layer tests: a technology that takes every message, a dialplan builder,
// and a temporary directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane/message.h"
#include "corvane/pbx.h"
#include "corvane_testing_msg.h"

namespace host_msg_test {

constexpr int WAIT_MS = 5000;
constexpr const char REGISTRAR[] = "msg_tests";

// A technology "rec" that accepts every message and notes the thread it ran on.
inline std::atomic<std::thread::id> &rec_thread() {
  static std::atomic<std::thread::id> id;
  return id;
}
inline int rec_send(const cvn_msg *, const char *, const char *) {
  rec_thread() = std::this_thread::get_id();
  return 0;
}
inline const cvn_msg_tech rec_tech = {"rec", rec_send};

// Adds one priority with a heap copy of `data`, as a module does.
inline int add(const char *context, const char *exten, int prio, const char *app, const char *data,
               const char *label = nullptr, const char *registrar = REGISTRAR) {
  return cvn_add_extension(context, 1, exten, prio, label, nullptr, app, data ? strdup(data) : nullptr, cvn_free_ptr,
                           registrar);
}

// A message for `exten` in `context`, queued; the record of what the dialplan sent comes back.
inline cvn_msg *make_msg(const char *context, const char *exten, const char *body = nullptr) {
  cvn_msg *m = cvn_msg_alloc();
  cvn_msg_set_context(m, "%s", context);
  cvn_msg_set_exten(m, "%s", exten);
  if (body) cvn_msg_set_body(m, "%s", body);
  return m;
}

struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/cvn-msg-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
};

}  // namespace host_msg_test
