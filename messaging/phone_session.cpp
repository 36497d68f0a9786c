// The container of phone sessions: creation, lookup, the module-wide authentication flag word,
// the marks the phones-and-users subsystem sets, and the sweep of idle sessions.
#include "phone_container_walk.h"
#include "phone_hash.h"
#include "phone_session.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "corvane/db.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "corvane/utils.h"
#include "phone_message.h"
#include "phone_session_store.h"
#include "phone_utils.h"
#include "reqresp_parser.h"
#include "scoped_lock.h"

namespace {

constexpr const char *NO_CLIENT_CERT_TEXT = "No client certificate was provided \n";

// Idle seconds after which the sweep unlinks a session.
constexpr time_t IDLE_LIMIT_INACTIVE_AUTHENTICATED = 59;
constexpr time_t IDLE_LIMIT_UNAUTHENTICATED = 119;

// Created and released by the load and unload thread; the host's container lock guards what it
// holds.
std::atomic<cvo_container *> sessions{nullptr};

// The flag word new sessions copy; handed over at every settings read.
std::atomic<uint32_t> global_auth_flags{0};

void session_destroy(void *obj) {
  auto *s = static_cast<phone_session *>(obj);
  phone_session_uncount_unauthenticated(s);
  s->~phone_session();
}

// A session, or with OBJ_KEY a bare id already cut to the id's size.
const char *session_key_of(const void *obj, int flags) {
  return (flags & OBJ_KEY) ? static_cast<const char *>(obj) : static_cast<const phone_session *>(obj)->session_id;
}

int session_hash_cb(const void *obj, int flags) {
  return static_cast<int>(phone_msg_key_hash(session_key_of(obj, flags)));
}

int session_cmp_cb(void *obj, void *arg, int flags) {
  auto *a = static_cast<phone_session *>(obj);
  return strcasecmp(a->session_id, session_key_of(arg, flags)) ? 0 : (CMP_MATCH | CMP_STOP);
}

phone_owned_text copy_text(const char *text) {
  phone_owned_text copy(strdup(text));
  if (!copy) cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, "session_alloc", __LINE__, __FILE__);
  return copy;
}

// Looks the id up by the id itself, cut to 127 characters as the ids of sessions are.
phone_session *find_by_id(const char *id) {
  cvo_container *c = sessions.load();
  if (!c || !id) return nullptr;
  char key[PHONE_SESSION_ID_SIZE];
  phone_copy_text(key, id, sizeof(key));
  return static_cast<phone_session *>(cvo_find(c, key, OBJ_KEY));
}

}  // namespace

uint32_t phone_msg_key_hash(const char *key) { return phone_hash(key, PHONE_HASH_KEY_NOCASE); }

void phone_session_make_id(time_t t, const char *contact, long r, char *out) {
  char text[PHONE_SESSION_ID_SIZE];
  snprintf(text, sizeof(text), "%ld%s", static_cast<long>(t), contact ? contact : "");
  snprintf(out, PHONE_SESSION_ID_SIZE, "%d%ld",
           static_cast<int>(phone_hash_positive(phone_hash(text, PHONE_HASH_EXACT))), r);
}

int phone_sessions_create(void) {
  if (sessions.load()) return 0;
  cvo_container *c = cvo_container_alloc(PHONE_SESSION_BUCKETS, session_hash_cb, session_cmp_cb);
  if (!c) return -1;
  sessions.store(c);
  return 0;
}

void phone_sessions_release(void) {
  cvo_container *c = sessions.exchange(nullptr);
  if (c) cvo_ref(c, -1);
}

struct cvo_container *phone_sessions_container(void) {
  return sessions.load();
}

int phone_sessions_count(void) {
  cvo_container *c = sessions.load();
  return c ? cvo_container_count(c) : 0;
}

phone_session *session_alloc(const char *mac, const char *contact, const char *cert, const char *id) {
  time_t now = cvn_time_now();
  if (!cert || !*cert) {
    cvn_log(LOG_NOTICE, "%s", NO_CLIENT_CERT_TEXT);
    return nullptr;
  }
  cvo_container *c = sessions.load();
  if (!c) return nullptr;
  void *mem = cvo_alloc(sizeof(phone_session), session_destroy);
  if (!mem) return nullptr;
  phone_session_ref s(new (mem) phone_session());

  if (mac && *mac) {
    s->mac = copy_text(mac);
    if (!s->mac) return nullptr;
  }
  if (!contact) return nullptr;
  s->contact = copy_text(contact);
  if (!s->contact) return nullptr;
  s->auth_flags = static_cast<int>(phone_msg_get_global_auth_flags());
  if (id && *id) {
    phone_copy_text(s->session_id, id, sizeof(s->session_id));
  } else {
    phone_session_make_id(now, s->contact.get(), cvn_random(), s->session_id);
  }
  s->created = now;
  s->last_activity = now;

  if (!session_verify_cert(s.get(), cert)) return nullptr;
  s->client_cert = copy_text(cert);  // a failed copy is logged; the session goes on without it

  // A restored session was authenticated once and is not counted against the caps.
  // A restored session was authenticated once and is not counted against the caps.
  const bool restored = id && *id;
  if (!restored) phone_session_cap_unauthenticated(c, s.get());
  if (!cvo_link(c, s.get())) return nullptr;
  if (!restored) {
    phone_object_lock guard(s.get());
    if (!(s->flags & SESSION_FLAG_AUTHENTICATED)) phone_session_count_unauthenticated(s.get());
  }
  return s.release();
}

phone_session *session_find(const char *id, const char *mac, const char *contact) {
  phone_session_ref s(find_by_id(id));
  if (!s) return nullptr;
  if (mac && s->mac && strcasecmp(mac, s->mac.get())) return nullptr;
  if (contact && sip_uri_compare(contact, s->contact.get())) return nullptr;
  return s.release();
}

void phone_session_touch(phone_session *s, time_t now) {
  phone_object_lock guard(s);
  s->last_activity = now;
}

int phone_msg_session_get_auth_flags(const char *session_id) {
  phone_session_ref s(session_find(session_id, nullptr, nullptr));
  return s ? s->auth_flags : -1;
}

void phone_msg_set_global_auth_flags(uint32_t flags) { global_auth_flags.store(flags); }

uint32_t phone_msg_get_global_auth_flags(void) { return global_auth_flags.load(); }

void phone_msg_session_mark_inactive(const char *session_id) {
  if (!session_id || !*session_id) return;
  phone_session_ref s(session_find(session_id, nullptr, nullptr));
  if (!s) return;
  // The record follows the last mark: the delete is ordered with the other marks by the
  // session's lock.
  phone_object_lock guard(s.get());
  s->flags |= SESSION_FLAG_INACTIVE;
  s->record_stored = false;
  phone_session_db_delete(s->session_id);
}

void phone_msg_session_mark_authenticated(const char *session_id) {
  if (!session_id || !*session_id) return;
  phone_session_ref s(session_find(session_id, nullptr, nullptr));
  if (!s) return;
  // The write happens under the same lock as the mark (the lock is re-entrant), so a mark on
  // another thread cannot come between them.
  phone_object_lock guard(s.get());
  s->flags |= SESSION_FLAG_AUTHENTICATED;
  s->flags &= static_cast<uint8_t>(~SESSION_FLAG_INACTIVE);
  phone_session_uncount_unauthenticated(s.get());
  // A record's fields never change once the session is linked, so a session marked again while
  // its record is stored (every later request of the phone) has nothing to write.
  if (!s->record_stored) phone_session_update_db_info(s.get());
}

void phone_msg_session_sweep(time_t now) {
  cvo_container *c = sessions.load();
  if (!c) return;
  phone_container_walk<phone_session> walk(c);
  while (phone_session_ref s = walk.next()) {
    uint8_t flags;
    time_t idle;
    {
      phone_object_lock guard(s.get());
      flags = s->flags;
      idle = now - s->last_activity;
    }
    bool expired = (flags & SESSION_FLAG_AUTHENTICATED)
                       ? ((flags & SESSION_FLAG_INACTIVE) && idle > IDLE_LIMIT_INACTIVE_AUTHENTICATED)
                       : idle > IDLE_LIMIT_UNAUTHENTICATED;
    if (expired) cvo_unlink(c, s.get());
  }
}
