#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ready.h"

namespace {

// Writes all n bytes, however many calls it takes; false with err set when
// a write fails.
bool write_all(int fd, const char *p, std::size_t n, int &err) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w == 0) {
      err = EIO;  // no progress and no reason: do not spin
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((err = wait_ready(fd, POLLOUT)) != 0)
        return false;
    } else if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
  return true;
}

}  // namespace

void writer_init(out_buf &out, int fd) {
  out.fd = fd;
  out.err = 0;
  out.len = 0;
  out.piece = out_piece_max;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return;
  // A pipe of the default 64 KiB makes the two ends take turns: each write
  // fills it, and the writer sleeps until the reader has emptied it. Ask
  // for pipe_size, the most an unprivileged process may have, and keep the
  // size there is where the kernel refuses (a per-user quota can be used
  // up). A piece never exceeds the pipe, so that one write fills it at most.
  std::size_t cap = std::size_t{64} * 1024;  // the usual size where it cannot be asked
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  if (const int got = fcntl(fd, F_GETPIPE_SZ); got > 0)
    cap = static_cast<std::size_t>(got);
  if (cap < pipe_size && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pipe_size)) >= 0)
    cap = pipe_size;
#endif
  out.piece = std::min(cap, out_piece_max);
}

bool drain(out_buf &out) {
  if (out.err != 0)
    return false;
  const std::size_t whole = out.len - out.len % out.piece;
  if (whole == 0)
    return true;
  if (!write_all(out.fd, out.data, whole, out.err))
    return false;
  out.len -= whole;
  std::memmove(out.data, out.data + whole, out.len);
  return true;
}

bool flush(out_buf &out) {
  if (out.err != 0)
    return false;
  if (out.len > 0 && !write_all(out.fd, out.data, out.len, out.err))
    return false;
  out.len = 0;
  return true;
}

bool close_out(out_buf &out) {
  if (!flush(out))
    return false;
  // EBADF: fd was never open, or a write would have failed first.
  if (close(out.fd) != 0 && errno != EBADF) {
    out.err = errno;
    return false;
  }
  return true;
}
