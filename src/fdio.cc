#include "fdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

namespace {

// The placeholder's file, to know it again; ino 0: there is none.
dev_t closed_dev = 0;
ino_t closed_ino = 0;

// A descriptor from which the placeholders are opened, at 3 or above so
// that it takes none of their numbers: an anonymous file of this process,
// which a name can reach only through these descriptors, so that is_closed_std
// tells it from every file opened on purpose (/dev/null among them). Where
// /proc is missing, no name reaches a descriptor, and /dev/null will do.
int placeholder_source() {
  const int m = memfd_create("stackgen: closed", MFD_CLOEXEC);
  if (m >= 0) {
    const int high = fcntl(m, F_DUPFD_CLOEXEC, 3);
    close(m);
    return high;
  }
  return -1;
}

}  // namespace

int keep_std_open(int *which) {
  int source = -2;  // not made yet
  int err = 0;
  closed_ino = 0;
  for (int fd = 0; fd <= 2 && err == 0; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    if (source == -2)
      source = placeholder_source();
    // O_PATH: neither read nor write, EBADF for both. The lowest free
    // number: fd itself, since those below it are taken.
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", source);
    int got = source >= 0 ? open(name, O_PATH) : -1;
    const bool own = got >= 0;
    if (!own)
      got = open("/dev/null", O_PATH);
    struct stat st {};
    if (got < 0) {  // no descriptor to be had (a limit on open files)
      err = errno;
      *which = fd;
    } else if (own && fstat(fd, &st) == 0) {
      closed_dev = st.st_dev;
      closed_ino = st.st_ino;
    }
  }
  if (source >= 0)
    close(source);
  return err;
}

bool is_closed_std(const struct stat &st) {
  return closed_ino != 0 && st.st_dev == closed_dev && st.st_ino == closed_ino;
}
