// The caps on sessions not yet authenticated: a handshake costs a sender nothing but keeps a
// session of several kilobytes for two minutes, so one certificate, and all of them together,
// may hold only so many.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>
#include <string>
#include <unordered_map>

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

// How many sessions are counted, in all and by the digest of their certificate. Every session
// the caps could count is among them (and a session unlinked but not yet destroyed may still be),
// so counts below the caps prove that no session has to go.
struct unauthenticated_counts {
  std::mutex lock;  // guards what follows; a leaf lock, taken under a session's lock
  int in_all = 0;
  std::unordered_map<std::string, int> of_cert;
};

// Released with the module: no session outlives the container released at unload.
unauthenticated_counts &counts() {
  static unauthenticated_counts c;
  return c;
}

using cert_digest = unsigned char[sizeof phone_session::cert_digest];

// The SHA-256 digest of the session's certificate; false when it has none or it cannot be taken.
bool digest_of(const phone_session *s, cert_digest &out) {
  unsigned int len = 0;
  return s && s->client_x509 && X509_digest(s->client_x509.get(), EVP_sha256(), out, &len) && len == sizeof out;
}

std::string digest_key(const cert_digest &d) { return std::string(reinterpret_cast<const char *>(d), sizeof d); }

}  // namespace

void phone_session_count_unauthenticated(phone_session *s) {
  if (!s || s->counted_unauthenticated || !digest_of(s, s->cert_digest)) return;
  unauthenticated_counts &c = counts();
  std::lock_guard<std::mutex> guard(c.lock);
  ++c.in_all;
  ++c.of_cert[digest_key(s->cert_digest)];
  s->counted_unauthenticated = true;
}

void phone_session_uncount_unauthenticated(phone_session *s) {
  if (!s || !s->counted_unauthenticated) return;
  unauthenticated_counts &c = counts();
  std::lock_guard<std::mutex> guard(c.lock);
  --c.in_all;
  auto it = c.of_cert.find(digest_key(s->cert_digest));
  if (it != c.of_cert.end() && --it->second <= 0) c.of_cert.erase(it);
  s->counted_unauthenticated = false;
}

int phone_sessions_unauthenticated_counted(const phone_session *s, int *of_cert) {
  unauthenticated_counts &c = counts();
  std::lock_guard<std::mutex> guard(c.lock);
  cert_digest digest;
  if (of_cert) {
    auto it = digest_of(s, digest) ? c.of_cert.find(digest_key(digest)) : c.of_cert.end();
    *of_cert = it != c.of_cert.end() ? it->second : 0;
  }
  return c.in_all;
}

void phone_session_cap_unauthenticated(cvo_container *c, const phone_session *incoming) {
  if (!c || !incoming || !incoming->client_x509) return;
  int of_cert = 0;
  const int in_all = phone_sessions_unauthenticated_counted(incoming, &of_cert);
  if (in_all < PHONE_SESSIONS_UNAUTHENTICATED_MAX && of_cert < PHONE_SESSIONS_UNAUTHENTICATED_PER_CERT_MAX) return;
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
