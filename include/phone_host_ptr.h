// Owners of host objects that are freed rather than counted: a dynamic string and a message are
// released on every path out of their owner's scope.
#pragma once

#include <openssl/crypto.h>

#include <memory>

#include "corvane/message.h"
#include "corvane/strings.h"

struct phone_str_free {
  void operator()(cvn_str *s) const { cvn_str_free(s); }
};
using phone_str_ptr = std::unique_ptr<cvn_str, phone_str_free>;

// A dynamic string that may hold a secret (a document with a line's password): its whole buffer
// is wiped before it is freed.
struct phone_secret_str_free {
  void operator()(cvn_str *s) const {
    if (s) OPENSSL_cleanse(cvn_str_buffer(s), cvn_str_size(s));
    cvn_str_free(s);
  }
};
using phone_secret_str_ptr = std::unique_ptr<cvn_str, phone_secret_str_free>;

struct phone_msg_destroy {
  void operator()(cvn_msg *m) const { cvn_msg_destroy(m); }
};
using phone_msg_ptr = std::unique_ptr<cvn_msg, phone_msg_destroy>;
