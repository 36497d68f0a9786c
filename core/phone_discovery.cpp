// Discovery's lifetime: the poll loop on a thread of its own, the client, and the start, republish
// and stop steps that load, reload and unload run. Every call into the mDNS client library is
// made with avlock held; the discovery thread holds it except while it sleeps in poll().
#include <avahi-common/error.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "corvane/logger.h"
#include "phone_discovery.h"
#include "phone_discovery_avahi.h"
#include "phone_discovery_texts.h"
#include "phone_settings.h"
#include "scoped_lock.h"

PHONE_MUTEX_DEFINE_STATIC(avlock);

namespace {

AvahiSimplePoll *av_simple_poll PHONE_GUARDED_BY(avlock);  // none while discovery is stopped
AvahiClient *av_client PHONE_GUARDED_BY(avlock);           // none when its creation failed
pthread_t avahi_thread_id PHONE_GUARDED_BY(avlock);        // valid while av_thread_started
bool av_thread_started PHONE_GUARDED_BY(avlock);           // a thread was started and not yet joined
bool av_thread_active PHONE_GUARDED_BY(avlock);            // cleared when the thread is asked to stop, or stops
bool av_thread_left_loop PHONE_GUARDED_BY(avlock);         // the thread left its poll loop: no more avlock
cvn_cond_t avcond PHONE_GUARDED_BY(avlock);                // signalled when the thread leaves its loop
bool av_cond_exists PHONE_GUARDED_BY(avlock);

// Creates the client on the running poll loop; logs and returns false when it cannot be made.
bool create_client() PHONE_REQUIRES(avlock) {
  int error = 0;
  AvahiClient *client = phone_avahi.client_new(phone_avahi.simple_poll_get(av_simple_poll), AVAHI_CLIENT_NO_FAIL,
                                               av_client_cb, nullptr, &error);
  if (!client) {
    av_client = nullptr;
    cvn_log(LOG_ERROR, "%s", PHONE_DISCOVERY_NO_CLIENT);
    return false;
  }
  av_client = client;
  return true;
}

// Waits until the discovery thread has left its loop (it signals avcond as it does; one that left
// on its own is not waited for) and joins it.
void join_discovery_thread() PHONE_REQUIRES(avlock) {
  if (!av_thread_started) return;
  if (!av_thread_left_loop) {
    av_thread_active = false;
    phone_avahi.simple_poll_quit(av_simple_poll);
    while (!av_thread_left_loop) cvn_cond_wait(&avcond, &avlock);
  }
  pthread_join(avahi_thread_id, nullptr);
  av_thread_started = false;
}

// Frees the poll object and avcond, whichever exist.
void free_poll_and_cond() PHONE_REQUIRES(avlock) {
  if (av_simple_poll) {
    phone_avahi.simple_poll_free(av_simple_poll);
    av_simple_poll = nullptr;
  }
  if (av_cond_exists) {
    cvn_cond_destroy(&avcond);
    av_cond_exists = false;
  }
}

void free_group(bool reset) PHONE_REQUIRES(avlock) {
  if (!av_group) return;
  AvahiEntryGroup *group = av_group;
  if (reset) phone_avahi.entry_group_reset(group);
  phone_avahi.entry_group_free(group);
  av_group = nullptr;  // after the free, which may call back with the group
}

void free_client() PHONE_REQUIRES(avlock) {
  if (!av_client) return;
  phone_avahi.client_free(av_client);
  av_client = nullptr;  // after the free, which may call back with the client
}

// The daemon went away: drop the group and the client and connect anew. When no new client can
// be made, discovery ends from inside the thread; unload releases what remains.
void reconnect_client() PHONE_REQUIRES(avlock) {
  free_group(true);
  free_client();
  if (create_client()) return;
  av_thread_active = false;
  phone_avahi.simple_poll_quit(av_simple_poll);
}

}  // namespace

int avahi_poll(struct pollfd *fds, unsigned int nfds, int timeout, void *) {
  cvn_mutex_unlock(&avlock);
  int res = poll(fds, nfds, timeout);
  cvn_mutex_lock(&avlock);
  return res;
}

void *avahi_thread(void *) {
  phone_scoped_lock guard(&avlock);
  if (av_thread_active) phone_avahi.simple_poll_loop(av_simple_poll);
  av_thread_left_loop = true;
  cvn_cond_broadcast(&avcond);
  return nullptr;
}

int stop_avahi_thread(void) {
  join_discovery_thread();
  free_poll_and_cond();
  return 0;
}

void av_client_cb(AvahiClient *client, AvahiClientState state, void *) {
  av_client = client;  // Avahi may call back before avahi_client_new has returned
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING: {
      char name[sizeof module_cfg.service_name];
      {
        phone_scoped_lock cfg(&module_cfg_lock);
        memcpy(name, module_cfg.service_name, sizeof name);
      }
      name[sizeof name - 1] = '\0';
      av_create_service(client, name);
      break;
    }
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      free_group(true);
      break;
    case AVAHI_CLIENT_FAILURE:
      if (phone_avahi.client_errno(client) == AVAHI_ERR_DISCONNECTED) reconnect_client();
      break;
    default:
      break;
  }
}

bool phone_discovery_running(void) { return av_simple_poll != nullptr; }

void phone_discovery_start(void) {
  if (!av_thread_started) {
    av_simple_poll = phone_avahi.simple_poll_new();
    if (!av_simple_poll) return;
    cvn_cond_init(&avcond);
    av_cond_exists = true;
    phone_avahi.simple_poll_set_func(av_simple_poll, avahi_poll, nullptr);
    av_thread_left_loop = false;
    av_thread_active = true;
    if (phone_avahi.thread_create(&avahi_thread_id) != 0) {
      av_thread_active = false;
      return;
    }
    av_thread_started = true;
  }
  if (!create_client()) stop_avahi_thread();
}

void phone_discovery_republish(const char *service_name) {
  if (!av_client || phone_avahi.client_get_state(av_client) != AVAHI_CLIENT_S_RUNNING) return;
  free_group(true);
  av_create_service(av_client, service_name);
}

void phone_discovery_stop(void) {
  if (!av_simple_poll) return;
  // The loop is stopped first, so that nothing on the discovery thread touches the group or the
  // client while they are freed.
  join_discovery_thread();
  free_group(false);
  free_client();
  free_poll_and_cond();
}

phone_discovery_state phone_discovery_snapshot(void) {
  phone_scoped_lock guard(&avlock);
  return {av_simple_poll,   av_client,           av_group,      av_thread_started,
          av_thread_active, av_thread_left_loop, av_cond_exists};
}
