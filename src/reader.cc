#include "reader.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "ready.h"

namespace {

// 1 when bytes arrived, 0 at the end of input, -1 on failure.
int refill(in_buf &in) {
  if (in.eof)
    return 0;
  if (in.flush_first != nullptr && !flush(*in.flush_first))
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
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      in.err = wait_ready(in.fd, POLLIN);
    else if (n < 0)
      in.err = errno;
    else
      in.eof = true;
    if (in.err == 0 && !in.eof)
      continue;
    in.p = in.end = in.data;
    *in.end = '\0';
    return in.eof ? 0 : -1;
  }
}

// The number of leading digits in w, 8 bytes as loaded (first byte lowest)
// with '0' taken from each, so that digits are the bytes 0..9.
inline int digit_run(std::uint64_t w) {
  // 0x76 is 0x80 - 10: adding it sets bit 7 of every byte that is 10 or
  // more; the OR with w catches bytes whose bit 7 was set already. A carry
  // out of a byte that is not a digit can only spoil the bytes after it,
  // which the count does not look at.
  const std::uint64_t other = ((w + 0x7676767676767676u) | w) & 0x8080808080808080u;
  return std::countr_zero(other) / 8;  // 8 when all are digits
}

// The value of the first k digits of w (as for digit_run), 1 <= k <= 8.
inline std::uint32_t digits_value(std::uint64_t w, int k) {
  // The k digits to the top bytes; the zero bytes below them read as
  // leading zeros, so b0..b7 now hold all eight digits, most significant
  // in the lowest byte.
  std::uint64_t v = w << (64 - 8 * k);
  // Every even byte becomes the two-digit number 10 * b[i] + b[i + 1]
  // (at most 99, so no carry); the odd bytes are left with garbage.
  v = v * 10 + (v >> 8);
  // Bytes 0 and 4, and bytes 2 and 6, are two pairs of those numbers
  // (p0 p2, p1 p3). Each multiplier puts the sum of its pair's scaled
  // values in bits 32..63:
  //   0x000F424000000064 = 100 + (1000000 << 32): p0 * 10^6 + p2 * 100
  //   0x0000271000000001 = 1 + (10000 << 32):     p1 * 10^4 + p3
  // and the low halves add up to less than 2^32, so nothing carries in.
  return static_cast<std::uint32_t>(((v & 0x000000FF000000FFu) * 0x000F424000000064u +
                                     ((v >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u) >>
                                    32);
}

}  // namespace

void reader_init(in_buf &in, int fd, out_buf *flush_first) {
  in.fd = fd;
  in.err = 0;
  in.eof = false;
  in.last_nl = false;
  in.line = 1;
  in.flush_first = flush_first;
  in.p = in.end = in.data;
  *in.end = '\0';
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

  // Most numbers are short: up to seven digits come from one 8-byte load.
  // The slack after the sentinel keeps the load inside the buffer.
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w;
    std::memcpy(&w, in.p, 8);
    w ^= 0x3030303030303030u;  // '0' from each byte
    const int k = digit_run(w);
    if (k < 8 && in.p + k != in.end) {
      const std::uint32_t v = digits_value(w, k);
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
