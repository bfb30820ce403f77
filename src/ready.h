#pragma once

#include <poll.h>

#include <cerrno>

// Blocks until fd, left non-blocking by whoever opened it, is ready for
// events. Returns 0, or the errno of a poll that failed: the caller reports
// it rather than trying again at once, for ever.
inline int wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}
