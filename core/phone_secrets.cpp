// The trusted CA certificate and the session-store pass phrase: the module's settings that are
// not keys of its configuration file. Neither is ever logged or printed.
#include "phone_secrets.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/module.h"
#include "corvane/utils.h"

namespace {

constexpr size_t CA_CERT_MAX = 2047;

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

}  // namespace

std::string phone_ca_cert_b64(void) {
  std::string pem;
  if (!read_file(in_dir(cvn_config_CVN_CONFIG_DIR, PHONE_CA_CERT_FILE), pem) || pem.empty() || pem.size() > CA_CERT_MAX)
    return {};
  std::string b64(pem.size() * 4 / 3 + 8, '\0');
  int n = cvn_base64encode(b64.data(), reinterpret_cast<const unsigned char *>(pem.data()),
                           static_cast<int>(pem.size()), static_cast<int>(b64.size()));
  b64.resize(n);
  return b64;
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
