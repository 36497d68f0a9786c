// The real mDNS client library behind discovery's seam.
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/alternative.h>

#include "corvane/lock.h"
#include "phone_discovery_avahi.h"

namespace {

// The library function takes a variable number of strings ended by a null pointer; this wrapper
// gives it the fixed signature the table needs.
AvahiStringList *string_list_one(const char *txt) { return avahi_string_list_new(txt, nullptr); }

int start_discovery_thread(pthread_t *thread) {
  return cvn_pthread_create_stack(thread, nullptr, avahi_thread, nullptr, CVN_STACKSIZE);
}

// Entries are matched to members by position, so their order must follow the struct. Swapping
// neighbours of the same type, such as commit and reset, would still compile.
const phone_avahi_api real_api = {
    avahi_simple_poll_new,
    avahi_simple_poll_set_func,
    avahi_simple_poll_get,
    avahi_simple_poll_loop,
    avahi_simple_poll_quit,
    avahi_simple_poll_free,
    avahi_client_new,
    avahi_client_get_state,
    avahi_client_errno,
    avahi_client_free,
    avahi_entry_group_new,
    avahi_entry_group_is_empty,
    avahi_entry_group_add_service_strlst,
    avahi_entry_group_commit,
    avahi_entry_group_reset,
    avahi_entry_group_free,
    avahi_entry_group_get_client,
    string_list_one,
    avahi_string_list_add,
    avahi_string_list_free,
    avahi_alternative_service_name,
    avahi_free,
    avahi_strerror,
    start_discovery_thread,
};

}  // namespace

// A writable copy, so replacing members leaves `real_api` intact for restoring them.
phone_avahi_api phone_avahi = real_api;

const phone_avahi_api &phone_avahi_real(void) { return real_api; }
