// Saving sessions to, and restoring them from, the host database family of stored sessions.
#include "phone_session_store.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvane/db.h"
#include "corvane/lock.h"
#include "corvane/logger.h"
#include "corvane/strings.h"
#include "corvane/utils.h"
#include "phone_crypto.h"
#include "phone_db_record.h"
#include "phone_session.h"
#include "scoped_lock.h"

namespace {

// Sizes of the record's pieces, terminator included.
constexpr int RECORD_SIZE = 2096;
constexpr int DATA_SIZE = 256;
constexpr int CONTACT_SIZE = 512;
// The salt the context holds before the first save or restore draws or reads its own; it never
// reaches a record.
constexpr const char *INITIAL_SALT_TEXT = "5EED0F5A1751AB1E";
constexpr int AES_BLOCK = 16;

// Makes each use of db_crypto_ctx (drawing a salt and encrypting one record, or decrypting one
// record) a single step. Taken under a session's lock; nothing is taken under it.
PHONE_MUTEX_DEFINE_STATIC(db_crypto_lock);
phone_crypto_ctx db_crypto_ctx PHONE_GUARDED_BY(db_crypto_lock);
bool no_key_reported PHONE_GUARDED_BY(db_crypto_lock) = false;  // a save without key was logged

constexpr const char *NO_STORE_KEY_TEXT =
    "The session store has no key: phone sessions are not saved and do not survive a restart.\n";

// The key names of a record, in the order of the format.
enum record_key { KEY_MAC, KEY_AUTH_FLAGS, KEY_DATA, KEY_DATA_LEN, KEY_RAN, KEY_CONTACT, KEY_CLIENT_CERT, KEY_COUNT };
constexpr const char *RECORD_KEYS[KEY_COUNT] = {
    "mac=", "auth_flags=", "data=", "data_len=", "ran=", "contact=", "client_cert="};

std::string salt_hex(const unsigned char *salt) {
  char text[2 * PHONE_CRYPTO_SALT_LEN + 1];
  phone_crypto_salt_hex(salt, text);
  return text;
}

// The key material of `s` enciphered in one pass under db_crypto_ctx, as base64 in `out`. False
// when the store has no key. Call under db_crypto_lock.
bool encrypt_key_material(const phone_session *s, char *out, int out_size) PHONE_REQUIRES(db_crypto_lock) {
  int len = std::clamp(s->crypto.key_material_len, 0, PHONE_CRYPTO_KEY_MATERIAL_MAX);
  std::vector<unsigned char> cipher(static_cast<size_t>(len) + 2 * EVP_MAX_BLOCK_LENGTH, 0);
  int n = 0, m = 0;
  if (phone_crypto_encrypt_init(&db_crypto_ctx) != 1) return false;
  if (len > 0 && phone_crypto_encrypt_update(s->crypto.key_material, len, cipher.data(), &n, &db_crypto_ctx) < 0) {
    return false;
  }
  if (phone_crypto_encrypt_final(cipher.data() + n, &m, &db_crypto_ctx) < 0) return false;
  cvn_base64encode(out, cipher.data(), n + m, out_size);
  OPENSSL_cleanse(cipher.data(), cipher.size());
  return true;
}

// The most key material bytes that a data text of `text_len` base64 characters can carry: its
// decoded bytes in whole cipher blocks, less the one byte of padding that every encryption adds.
constexpr int key_capacity(size_t text_len) {
  const size_t bytes = text_len / 4 * 3;
  const size_t blocks = bytes / AES_BLOCK;
  return blocks ? static_cast<int>(blocks * AES_BLOCK - 1) : 0;
}

// The longest key material whose record still fits the data field of a save; a restored
// session never holds more, so saving it again cannot overrun the field.
constexpr int KEY_MATERIAL_STORABLE = key_capacity(DATA_SIZE - 1);

int leading_int(const char *text) {
  if (!text || !*text) return 0;
  long v = strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

int phone_session_store_init(const std::string &pass_phrase) {
  phone_scoped_lock guard(&db_crypto_lock);
  if (pass_phrase.empty()) {
    phone_crypto_clear_key_material(&db_crypto_ctx);
    return -1;
  }
  phone_crypto_set_key_material(
      &db_crypto_ctx, reinterpret_cast<const unsigned char *>(pass_phrase.data()),
      static_cast<int>(std::min<size_t>(pass_phrase.size(), PHONE_CRYPTO_KEY_MATERIAL_MAX - 1)));
  no_key_reported = false;
  std::vector<char> salt_text(64, '\0');
  cvn_copy_string(salt_text.data(), INITIAL_SALT_TEXT, salt_text.size());
  set_hex(salt_text.data(), db_crypto_ctx.salt, PHONE_CRYPTO_SALT_LEN);
  return 0;
}

void phone_session_store_release(void) {
  phone_scoped_lock guard(&db_crypto_lock);
  phone_crypto_clear_key_material(&db_crypto_ctx);
  no_key_reported = false;
}

void phone_session_update_db_info(phone_session *s) {
  if (!s) return;
  std::vector<char> record(RECORD_SIZE, '\0');
  {
    phone_object_lock session_guard(s);
    if (s->flags & SESSION_FLAG_INACTIVE) return;

    std::vector<char> data(DATA_SIZE, '\0');
    std::string ran;
    bool report_no_key = false;
    {
      phone_scoped_lock crypto_guard(&db_crypto_lock);
      // A salt that cannot be drawn, or a store without key, writes no record rather than a weak
      // one; the missing key is reported once (after the lock, which guards nothing else).
      if (db_crypto_ctx.key_material_len <= 0) {
        report_no_key = !no_key_reported;
        no_key_reported = true;
      } else if (phone_crypto_new_salt(&db_crypto_ctx)) {
        ran = salt_hex(db_crypto_ctx.salt);
        if (!encrypt_key_material(s, data.data(), DATA_SIZE)) ran.clear();
      }
    }
    if (report_no_key) cvn_log(LOG_ERROR, "%s", NO_STORE_KEY_TEXT);
    if (ran.empty()) return;
    std::vector<char> contact(CONTACT_SIZE, '\0');
    const char *c = s->contact ? s->contact.get() : "";
    cvn_base64encode(contact.data(), reinterpret_cast<const unsigned char *>(c), static_cast<int>(strlen(c)),
                     CONTACT_SIZE);
    // The MAC address is the phone's own text and comes first: stored up to any ";", it cannot
    // pose as the fields behind it.
    const std::string mac = phone_db_field_value(s->mac.get());
    snprintf(record.data(), record.size(), PHONE_SESSION_RECORD_FORMAT, mac.c_str(), s->auth_flags, data.data(),
             s->crypto.key_material_len, ran.c_str(), contact.data(), s->client_cert ? s->client_cert.get() : "");
    // Written under the session's lock, so that the record always follows the session's latest
    // mark (see phone_msg_session_mark_inactive).
    s->record_stored = cvn_db_put(PHONE_SESSION_DB_FAMILY, s->session_id, record.data()) == 0;
  }
}

void phone_session_db_delete(const char *session_id) {
  if (session_id && *session_id) cvn_db_del(PHONE_SESSION_DB_FAMILY, session_id);
}

int phone_session_db_restore_entry(const char *session_id, char *value) {
  if (!session_id || !value) return -1;
  char *vals[KEY_COUNT];
  phone_db_record_split(value, RECORD_KEYS, KEY_COUNT, KEY_CLIENT_CERT, vals);
  for (int k : {KEY_CONTACT, KEY_DATA, KEY_RAN, KEY_DATA_LEN}) {
    if (!vals[k] || !*vals[k]) return -1;
  }
  // A length that the stored data cannot carry, or that a save could not write back, is not a
  // record this module wrote.
  const size_t data_text_len = strlen(vals[KEY_DATA]);
  const int data_len = leading_int(vals[KEY_DATA_LEN]);
  if (data_len < 1 || data_len > std::min(key_capacity(data_text_len), KEY_MATERIAL_STORABLE)) return -1;
  const int auth_flags = leading_int(vals[KEY_AUTH_FLAGS]);

  size_t contact_len = strlen(vals[KEY_CONTACT]);
  std::vector<unsigned char> contact(contact_len + 1, 0);
  cvn_base64decode(contact.data(), vals[KEY_CONTACT], static_cast<int>(contact_len));

  const int key_size = static_cast<int>(std::min<size_t>(data_text_len, PHONE_CRYPTO_KEY_MATERIAL_MAX));
  std::vector<char> key(static_cast<size_t>(key_size) + 1, '\0');
  int decrypted;
  {
    phone_scoped_lock crypto_guard(&db_crypto_lock);
    decrypted = phone_crypto_decrypt_b64(vals[KEY_RAN], vals[KEY_DATA], key.data(), key_size + 1, &db_crypto_ctx);
  }
  // Without the store's key nothing was decrypted: the record is kept for a start that has it,
  // never turned into a session whose common password is all zero bytes.
  if (decrypted != 1) return -1;

  phone_session_ref s(
      session_alloc(vals[KEY_MAC], reinterpret_cast<const char *>(contact.data()), vals[KEY_CLIENT_CERT], session_id));
  if (!s) {
    OPENSSL_cleanse(key.data(), key.size());
    return -1;
  }
  {
    phone_object_lock guard(s.get());
    s->flags = SESSION_FLAG_AUTHENTICATED | SESSION_FLAG_INACTIVE;
    s->auth_flags = auth_flags;
    phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(key.data()), data_len);
    cvn_db_del(PHONE_SESSION_DB_FAMILY, s->session_id);
  }
  OPENSSL_cleanse(key.data(), key.size());
  return 0;
}

int phone_session_db_restore_all(void) {
  struct cvn_db_entry *tree = cvn_db_gettree(PHONE_SESSION_DB_FAMILY, nullptr);
  int restored = 0;
  for (struct cvn_db_entry *e = tree; e; e = e->next) {
    const char *slash = strrchr(e->key, '/');
    if (!slash) continue;
    if (phone_session_db_restore_entry(slash + 1, e->data) == 0) restored++;
  }
  cvn_db_freetree(tree);
  return restored;
}
