#include "fdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Blocks until fd is ready for events. Returns 0, or the errno of a poll
// that failed: the caller reports it rather than spin on a descriptor that
// will never be ready.
int wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

ssize_t safe_read(int fd, char *buf, std::size_t n) {
  for (;;) {
    const ssize_t got = read(fd, buf, n);
    if (got >= 0)
      return got;
    if (would_block(errno)) {
      if (const int e = wait_ready(fd, POLLIN); e != 0) {
        errno = e;
        return -1;
      }
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

int full_write(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w == 0) {
      return EIO;
    } else if (would_block(errno)) {
      if (const int e = wait_ready(fd, POLLOUT); e != 0)
        return e;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

bool keep_std_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // The lowest free number: fd itself, since those below it are taken.
    const int got = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (got != fd) {
      if (got >= 0)
        close(got);
      return false;
    }
  }
  return true;
}
