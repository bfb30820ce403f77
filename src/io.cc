#include "io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Blocks until fd is ready when it was left non-blocking by whoever opened it.
void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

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
      wait_for(fd, POLLOUT);
    } else if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
  return true;
}

// 1 when bytes arrived, 0 at the end of input, -1 on failure.
int refill(in_buf &in) {
  if (in.eof)
    return 0;
  if (in.pending != nullptr && !flush(*in.pending))
    return -1;
  for (;;) {
    const ssize_t n = read(in.fd, in.data, in_chunk);
    if (n > 0) {
      in.p = in.data;
      in.end = in.data + n;
      *in.end = '\0';
      in.last_nl = in.end[-1] == '\n';
      return 1;
    }
    if (n == 0) {
      in.eof = true;
      in.p = in.end = in.data;
      *in.end = '\0';
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(in.fd, POLLIN);
    } else if (errno != EINTR) {
      in.err = errno;
      in.p = in.end = in.data;
      *in.end = '\0';
      return -1;
    }
  }
}

}  // namespace

void fit_pieces(out_buf &out) {
  // A piece the size of the pipe fills it in one go, and the reader drains
  // it while the next is made; larger pieces stall half-way through every
  // write, and measure a third slower.
  struct stat st;
  if (fstat(out.fd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return;
  std::size_t cap = std::size_t{64} * 1024;  // the usual size where it cannot be asked
#ifdef F_GETPIPE_SZ
  if (const int got = fcntl(out.fd, F_GETPIPE_SZ); got > 0)
    cap = static_cast<std::size_t>(got);
#endif
  out.piece = std::min(cap, out_max);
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

tok read_int(in_buf &in, token &t) {
  unsigned char c = 0;
  for (;;) {
    c = static_cast<unsigned char>(*in.p);
    if (c == ' ' || static_cast<unsigned>(c - '\t') < 5) {  // space, \t \n \v \f \r
      in.line += c == '\n';
      ++in.p;
    } else if (in.p != in.end) {
      break;
    } else if (const int r = refill(in); r <= 0) {
      return r == 0 ? tok::end : tok::fail;
    }
  }

  t.sign = 0;
  if (c == '+' || c == '-') {
    t.sign = static_cast<char>(c);
    if (++in.p == in.end && refill(in) < 0)
      return tok::fail;
    c = static_cast<unsigned char>(*in.p);
  }
  if (static_cast<unsigned>(c - '0') >= 10)
    return tok::junk;  // the byte stays unread; at the end of input it is the sentinel

  // Most numbers are short: take up to seven digits from one 8-byte word.
  // The slack after the sentinel keeps the load inside the buffer.
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w;
    std::memcpy(&w, in.p, 8);
    const std::uint64_t x = w ^ 0x3030303030303030u;  // digits become 0..9
    // Bit 7 of each byte that is not a digit; a carry out of such a byte can
    // only spoil the bytes after it.
    const std::uint64_t other = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
    const int k = std::countr_zero(other) / 8;  // 8 when all eight are digits
    if (k < 8 && in.p + k != in.end) {
      // The k digits to the top, zero bytes (leading zeros) below them.
      std::uint64_t v = x << (64 - 8 * k);
      v = v * 10 + (v >> 8);
      v = ((v & 0x000000FF000000FFu) * 0x000F424000000064u +
           ((v >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u) >>
          32;
      in.p += k;
      t.value = static_cast<std::int32_t>(t.sign == '-' ? 0 - v : v);
      return tok::num;
    }
  }

  // Leading zeros leave lead at 0 however many there are; past 18
  // significant digits the value is out of range and only its start is kept.
  std::uint64_t lead = 0;
  bool cut = false;
  for (;;) {
    const unsigned d = static_cast<unsigned char>(*in.p) - '0';
    if (d < 10) {
      if (lead < 100'000'000'000'000'000u)
        lead = lead * 10 + d;
      else
        cut = true;
      ++in.p;
    } else if (in.p != in.end) {
      break;
    } else if (const int r = refill(in); r <= 0) {
      if (r < 0)
        return tok::fail;
      break;
    }
  }
  t.lead = lead;
  t.cut = cut;
  const bool neg = t.sign == '-';
  if (cut || lead > 2147483647u + (neg ? 1u : 0u))
    return tok::range;
  t.value = static_cast<std::int32_t>(neg ? 0 - lead : lead);
  return tok::num;
}
