// Opening files without blocking, checked on the descriptor that is then read.
#include "phone_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *phone_open_regular_file(const char *path) {
  if (!path) return nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}
