// The voicemail spool: one sound file per message record, named by the record's id, in one
// directory of the data directory. A recording is never written after it is made, so a copy of a
// message may be a second name of the same recording. Files are made durable before the records
// naming them are committed, and the directory is synced after names are added or removed, so a
// committed record always finds its file after a power loss; what a crash can leave, a file that
// no record names, is swept away when the store starts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "corvane/logger.h"
#include "voicemail_internal.h"

namespace corvane {
namespace {

constexpr const char *SOUND_SUFFIX = ".wav";

// Silent sound: 8 kHz, 16-bit mono PCM in a RIFF/WAVE file.
constexpr int SAMPLE_RATE = 8000;
constexpr int BYTES_PER_SAMPLE = 2;

std::string &spool_dir() {
  static std::string *dir = new std::string;  // set at start, before any thread reads it
  return *dir;
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

void put_le(std::string &out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool write_all(int fd, const char *data, size_t len) {
  for (size_t done = 0; done < len;) {
    ssize_t w = write(fd, data + done, len - done);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// A new file at `path`, open for writing. A name left by a call that was rolled back is replaced,
// never written through: it may be a second name of a recording that a record still names.
int create_fresh(const std::string &path) {
  unlink(path.c_str());
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// Copies a recording byte for byte and makes the copy durable; false (no copy left) when it cannot.
bool copy_sound(const std::string &from, const std::string &to) {
  fd_closer in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  fd_closer out{create_fresh(to)};
  if (out.fd < 0) return false;
  char buf[16384];
  ssize_t n;
  bool ok = true;
  while (ok && (n = read(in.fd, buf, sizeof buf)) != 0) ok = n > 0 && write_all(out.fd, buf, static_cast<size_t>(n));
  ok = ok && fsync(out.fd) == 0;
  ok = close(out.fd) == 0 && ok;
  out.fd = -1;
  if (!ok) unlink(to.c_str());
  return ok;
}

// The record id a spool file name stands for ("<id>.wav"), or -1 for any other name.
long long sound_id(const char *name) {
  const size_t len = strlen(name), suffix = strlen(SOUND_SUFFIX);
  if (len <= suffix || len - suffix > 18 || strcmp(name + len - suffix, SOUND_SUFFIX) != 0) return -1;
  long long id = 0;
  for (size_t i = 0; i < len - suffix; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

}  // namespace

int vm_spool_open(const std::string &data_dir) {
  spool_dir() = data_dir + "/" + VM_SPOOL_DIR;
  if (mkdir(spool_dir().c_str(), 0700) != 0 && errno != EEXIST) {
    cvn_log(LOG_ERROR, "Unable to create the voicemail spool '%s'\n", spool_dir().c_str());
    return -1;
  }
  return 0;
}

std::string vm_sound_path(long long record_id) { return spool_dir() + "/" + std::to_string(record_id) + SOUND_SUFFIX; }

bool vm_sound_write_silence(const std::string &path, int seconds) {
  const uint32_t data_len = static_cast<uint32_t>(seconds) * SAMPLE_RATE * BYTES_PER_SAMPLE;
  std::string head = "RIFF";
  put_le(head, 36 + data_len, 4);
  head += "WAVEfmt ";
  put_le(head, 16, 4);
  put_le(head, 1, 2);  // PCM
  put_le(head, 1, 2);  // mono
  put_le(head, SAMPLE_RATE, 4);
  put_le(head, SAMPLE_RATE * BYTES_PER_SAMPLE, 4);
  put_le(head, BYTES_PER_SAMPLE, 2);
  put_le(head, 8 * BYTES_PER_SAMPLE, 2);
  head += "data";
  put_le(head, data_len, 4);
  fd_closer fd{create_fresh(path)};
  if (fd.fd < 0) return false;
  bool ok = write_all(fd.fd, head.data(), head.size());
  static const char zeros[4096] = {};
  for (uint32_t left = data_len; ok && left > 0;) {
    size_t n = left < sizeof zeros ? left : sizeof zeros;
    ok = write_all(fd.fd, zeros, n);
    left -= static_cast<uint32_t>(n);
  }
  ok = fsync(fd.fd) == 0 && ok;
  ok = close(fd.fd) == 0 && ok;
  fd.fd = -1;
  if (!ok) unlink(path.c_str());
  return ok;
}

bool vm_sound_copy(const std::string &from, const std::string &to) {
  // The recording is already durable: a second name costs no copy of its bytes. A name left by a
  // call that was rolled back is replaced.
  if (link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST && unlink(to.c_str()) == 0 && link(from.c_str(), to.c_str()) == 0) return true;
  // ENOENT: there is nothing to copy either. Otherwise (a file system without links, a recording
  // with as many names as it may have) the bytes are copied.
  return errno != ENOENT && copy_sound(from, to);
}

bool vm_spool_sync(void) {
  fd_closer dir{open(spool_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0 && fsync(dir.fd) == 0) return true;
  cvn_log(LOG_WARNING, "Unable to sync the voicemail spool '%s': %s\n", spool_dir().c_str(), strerror(errno));
  return false;
}

size_t vm_spool_sweep(const std::unordered_set<long long> &named) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(spool_dir().c_str()), closedir);
  if (!dir) return 0;
  size_t removed = 0;
  while (const dirent *e = readdir(dir.get())) {
    const long long id = sound_id(e->d_name);
    if (id < 0 || named.count(id)) continue;
    const std::string path = spool_dir() + "/" + e->d_name;
    if (unlink(path.c_str()) == 0)
      ++removed;
    else
      cvn_log(LOG_WARNING, "Unable to remove the voicemail sound file '%s': %s\n", path.c_str(), strerror(errno));
  }
  if (removed) vm_spool_sync();
  return removed;
}

}  // namespace corvane
