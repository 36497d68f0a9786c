// The seam between discovery and the mDNS client library: every library call discovery makes goes
// through `phone_avahi`, which holds the real library functions unless a test replaces some of
// them. Also the discovery steps' inner functions, so that tests can drive the callbacks the way
// the library would.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <pthread.h>

#include <string>

#include "phone_discovery.h"

struct phone_avahi_api {
  AvahiSimplePoll *(*simple_poll_new)(void);
  void (*simple_poll_set_func)(AvahiSimplePoll *s, AvahiPollFunc func, void *userdata);
  const AvahiPoll *(*simple_poll_get)(AvahiSimplePoll *s);
  int (*simple_poll_loop)(AvahiSimplePoll *s);
  void (*simple_poll_quit)(AvahiSimplePoll *s);
  void (*simple_poll_free)(AvahiSimplePoll *s);

  AvahiClient *(*client_new)(const AvahiPoll *poll_api, AvahiClientFlags flags, AvahiClientCallback callback,
                             void *userdata, int *error);
  AvahiClientState (*client_get_state)(AvahiClient *client);
  int (*client_errno)(AvahiClient *client);
  void (*client_free)(AvahiClient *client);

  AvahiEntryGroup *(*entry_group_new)(AvahiClient *client, AvahiEntryGroupCallback callback, void *userdata);
  int (*entry_group_is_empty)(AvahiEntryGroup *group);
  int (*entry_group_add_service_strlst)(AvahiEntryGroup *group, AvahiIfIndex interface, AvahiProtocol protocol,
                                        AvahiPublishFlags flags, const char *name, const char *type, const char *domain,
                                        const char *host, uint16_t port, AvahiStringList *txt);
  int (*entry_group_commit)(AvahiEntryGroup *group);
  int (*entry_group_reset)(AvahiEntryGroup *group);
  int (*entry_group_free)(AvahiEntryGroup *group);
  AvahiClient *(*entry_group_get_client)(AvahiEntryGroup *group);

  // A list holding the one record `txt`.
  AvahiStringList *(*string_list_new)(const char *txt);
  AvahiStringList *(*string_list_add)(AvahiStringList *list, const char *text);
  void (*string_list_free)(AvahiStringList *list);

  char *(*alternative_service_name)(const char *name);
  void (*free)(void *p);
  const char *(*strerror)(int error);

  // Starts avahi_thread on a thread of its own: 0 on success, an errno value otherwise.
  int (*thread_create)(pthread_t *thread);
};

// The calls in use; tests replace members and put back phone_avahi_real() when done. Written only
// while discovery is stopped.
extern phone_avahi_api phone_avahi;
// The real library functions.
const phone_avahi_api &phone_avahi_real(void);

// The published service type.
inline constexpr const char *PHONE_DISCOVERY_SERVICE_TYPE = "_moraviproxy._udp";

// The discovery steps' inner functions; each runs with avlock held, as the library's callbacks do.
int stop_avahi_thread(void) PHONE_REQUIRES(avlock);
void *avahi_thread(void *);
int avahi_poll(struct pollfd *fds, unsigned int nfds, int timeout, void *userdata);
void av_create_service(AvahiClient *client, const char *name) PHONE_REQUIRES(avlock);
void av_group_cb(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) PHONE_REQUIRES(avlock);
void av_client_cb(AvahiClient *client, AvahiClientState state, void *userdata) PHONE_REQUIRES(avlock);

// The group holding the published service (none when there is none), and the name last tried for
// it ("" before the first attempt).
extern AvahiEntryGroup *av_group PHONE_GUARDED_BY(avlock);
extern std::string av_current_name PHONE_GUARDED_BY(avlock);

// What discovery holds, for tests (read under avlock).
struct phone_discovery_state {
  AvahiSimplePoll *poll;
  AvahiClient *client;
  AvahiEntryGroup *group;
  bool thread_started;  // a discovery thread was started and not yet joined
  bool thread_active;   // no stop was asked of the running thread
  bool thread_left_loop;
  bool cond_exists;
};
phone_discovery_state phone_discovery_snapshot(void);
