#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "diag.h"
#include "fdio.h"

namespace {

// The pipe size asked for: the most an unprivileged process may have on a
// default Linux (/proc/sys/fs/pipe-max-size).
constexpr std::size_t pipe_size = std::size_t{1024} * 1024;

// A write failed: nothing more is written.
bool failed(const out_buf &out) { return ended_as<write_failed>(*out.record); }

// Writes the first n bytes held and keeps the rest.
bool send(out_buf &out, std::size_t n) {
  if (failed(out))
    return false;
  if (n == 0)
    return true;
  if (const int e = full_write(out.fd, out.data, n); e != 0) {
    record_write_error(*out.record, e);
    return false;
  }
  out.len -= n;
  std::memmove(out.data, out.data + n, out.len);
  return true;
}

}  // namespace

void write_failed::say_to(int fd) const {
  if (output != nullptr)
    say(fd, "%s: %s", printable(output), std::strerror(err));
  else
    say(fd, "write error: %s", std::strerror(err));
}

void writer_init(out_buf &out, int fd, outcome &record) {
  out.fd = fd;
  out.record = &record;
  out.len = 0;
  out.piece = out_piece_max;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return;
  // A pipe of the default 64 KiB makes the two ends take turns: each write
  // fills it, and the writer sleeps until the reader has emptied it. Ask
  // for more, and keep the size there is where the kernel refuses (a
  // per-user quota can be used up). A piece never exceeds the pipe, so
  // that one write fills it at most.
  std::size_t cap = std::size_t{64} * 1024;  // the usual size where it cannot be asked
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  if (const int got = fcntl(fd, F_GETPIPE_SZ); got > 0)
    cap = static_cast<std::size_t>(got);
  if (cap < pipe_size && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pipe_size)) >= 0)
    cap = pipe_size;
#endif
  out.piece = std::min(cap, out_piece_max);
}

bool writer_detail::drain(out_buf &out) { return send(out, out.len - out.len % out.piece); }

bool put(out_buf &out, const char *text, std::size_t n) {
  while (n > 0 && !failed(out)) {
    // commit leaves less than a piece held, so this fills one at most.
    const std::size_t step = std::min(n, out.piece - out.len);
    std::memcpy(next_free(out), text, step);
    if (!commit(out, next_free(out) + step))
      return false;
    text += step;
    n -= step;
  }
  return !failed(out);
}

bool flush(out_buf &out) { return send(out, out.len); }
