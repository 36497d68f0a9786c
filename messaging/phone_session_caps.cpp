// The caps on sessions not yet authenticated: a handshake costs a sender nothing but keeps a
// session of several kilobytes for two minutes, so one certificate, and all of them together,
// may hold only so many.
#include <openssl/x509.h>

#include "corvane/object.h"
#include "phone_container_walk.h"
#include "phone_session.h"
#include "scoped_lock.h"

namespace {

struct unauthenticated_census {
  int of_cert = 0;
  int in_all = 0;
  phone_session_ref oldest_of_cert;
  phone_session_ref oldest_in_all;
};

bool older(const phone_session *a, const phone_session_ref &than) { return !than || a->created < than->created; }

phone_session_ref another_ref(phone_session *s) {
  cvo_ref(s, +1);
  return phone_session_ref(s);
}

}  // namespace

void phone_session_cap_unauthenticated(cvo_container *c, const phone_session *incoming) {
  if (!c || !incoming || !incoming->client_x509) return;
  unauthenticated_census census;
  {
    phone_container_walk<phone_session> walk(c);
    while (phone_session_ref s = walk.next()) {
      uint8_t flags;
      {
        phone_object_lock guard(s.get());
        flags = s->flags;
      }
      if (flags & SESSION_FLAG_AUTHENTICATED) continue;
      ++census.in_all;
      if (older(s.get(), census.oldest_in_all)) census.oldest_in_all = another_ref(s.get());
      if (s->client_x509 && X509_cmp(s->client_x509.get(), incoming->client_x509.get()) == 0) {
        ++census.of_cert;
        if (older(s.get(), census.oldest_of_cert)) census.oldest_of_cert = another_ref(s.get());
      }
    }
  }
  // The new session will make one more of each.
  if (census.of_cert >= PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX && census.oldest_of_cert) {
    cvo_unlink(c, census.oldest_of_cert.get());
    if (census.oldest_in_all.get() == census.oldest_of_cert.get()) census.oldest_in_all.reset();
    --census.in_all;
  }
  if (census.in_all >= PHONE_SESSIONS_UNAUTHENTICATED_MAX && census.oldest_in_all)
    cvo_unlink(c, census.oldest_in_all.get());
}
