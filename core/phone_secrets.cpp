// The trusted CA certificate and the session-store pass phrase: the module's settings that are
// not keys of its configuration file. Neither is ever logged or printed.
#include "phone_secrets.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>

#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/module.h"
#include "corvane/utils.h"

namespace {

constexpr size_t CA_CERT_MAX = 2047;

// Why the CA certificate cannot serve, said at load and at every reload: without it no phone
// completes a handshake, and the handshake's own line blames the phone.
constexpr const char *CA_UNREADABLE_TEXT =
    "Trusted CA certificate %s cannot be read (%s): no phone can complete a handshake.\n";
constexpr const char *CA_TOO_LARGE_TEXT =
    "Trusted CA certificate %s is %zu bytes, at most %zu are kept: no phone can complete a handshake.\n";
constexpr const char *CA_NOT_PEM_TEXT =
    "Trusted CA certificate %s is not a PEM certificate: no phone can complete a handshake.\n";

std::string in_dir(const char *dir, const char *file) { return std::string(dir ? dir : ".") + "/" + file; }

bool read_file(const std::string &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// 40 printable characters drawn from the cryptographic random source without bias.
bool draw_passphrase(std::string &out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.:+=!@#%^*()[]{}~,";
  constexpr unsigned n = sizeof alphabet - 1;
  constexpr unsigned limit = 256 - 256 % n;
  out.clear();
  while (out.size() < static_cast<size_t>(PHONE_STORE_PASSPHRASE_LEN)) {
    unsigned char b;
    if (RAND_bytes(&b, 1) != 1) return false;
    if (b < limit) out.push_back(alphabet[b % n]);
  }
  return true;
}

// The pass phrase stored in `path`, without its line end; false when there is none.
bool read_passphrase(const std::string &path, std::string &out) {
  std::string text;
  if (!read_file(path, text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return false;
  out = text;
  return true;
}

// The whole of a regular file; false with the reason in `err` when it cannot be read (a
// directory reads as EISDIR).
bool read_whole_file(const std::string &path, std::string &out, int &err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  err = n < 0 ? errno : 0;
  close(fd);
  return n == 0;
}

// Whether the text holds a certificate in PEM form.
bool is_pem_certificate(const std::string &pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char *>(""));
  X509_free(cert);
  return cert != nullptr;
}

// The CA certificate file's text, as it is kept; false when it is not kept at all. A file that
// cannot serve is logged with the reason (a text that is no certificate is kept all the same:
// what the module does with its setting stays as it was).
bool read_ca_cert(std::string &pem) {
  const std::string path = in_dir(cvn_config_CVN_CONFIG_DIR, PHONE_CA_CERT_FILE);
  int read_errno = 0;
  if (!read_whole_file(path, pem, read_errno)) {
    cvn_log(LOG_ERROR, CA_UNREADABLE_TEXT, path.c_str(), strerror(read_errno));
    return false;
  }
  if (pem.size() > CA_CERT_MAX) {
    cvn_log(LOG_ERROR, CA_TOO_LARGE_TEXT, path.c_str(), pem.size(), CA_CERT_MAX);
    return false;
  }
  if (!is_pem_certificate(pem)) cvn_log(LOG_ERROR, CA_NOT_PEM_TEXT, path.c_str());
  return true;
}

}  // namespace

std::string phone_ca_cert_b64(void) {
  std::string pem;
  if (!read_ca_cert(pem) || pem.empty()) return {};
  std::string b64(pem.size() * 4 / 3 + 8, '\0');
  int n = cvn_base64encode(b64.data(), reinterpret_cast<const unsigned char *>(pem.data()),
                           static_cast<int>(pem.size()), static_cast<int>(b64.size()));
  b64.resize(n);
  return b64;
}

void phone_ca_cert_check(void) {
  std::string pem;
  read_ca_cert(pem);
}

int phone_store_passphrase(std::string &out) {
  std::string path = in_dir(cvn_config_CVN_VAR_DIR, PHONE_STORE_KEY_FILE);
  if (read_passphrase(path, out)) return 0;
  std::string text;
  if (!draw_passphrase(text)) return -1;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    // Another load may have created it meanwhile: take what is there.
    if (errno == EEXIST && read_passphrase(path, out)) return 0;
    cvn_log(LOG_WARNING, "Could not create the session store key file %s\n", path.c_str());
    return -1;
  }
  std::string line = text + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    return -1;
  }
  out = text;
  return 0;
}
