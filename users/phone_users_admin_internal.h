// What the administrator's commands on phones and lines share: the CLI handlers that the file
// registering the entries and the file showing a single phone or line both need, and the walk
// of a container in its order.
#pragma once

#include "corvane/cli.h"
#include "corvane/object.h"
#include "phone_users_admin.h"
#include "scoped_lock.h"

// The words typed by a command that names one phone or line: the three command words and the name.
inline constexpr int PHONE_CLI_NAMED_ARGC = 4;
// The word position (counted from 0) at which names are completed.
inline constexpr int PHONE_CLI_NAME_POS = 3;

char *handle_cli_show_phone(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a);
char *handle_cli_show_line(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a);

// A walk of a container in its order; each step gives a new reference, or none at the end. The
// walk holds no container lock between steps.
class phone_walk {
 public:
  explicit phone_walk(struct cvo_container *c) : it_(cvo_iterator_init(c, 0)) {}
  ~phone_walk() { cvo_iterator_destroy(&it_); }
  phone_walk(const phone_walk &) = delete;
  phone_walk &operator=(const phone_walk &) = delete;
  template <typename T>
  phone_ref<T> next() {
    return phone_ref<T>(static_cast<T *>(cvo_iterator_next(&it_)));
  }

 private:
  cvo_iterator it_;
};
