#include "reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "ready.h"

namespace {

enum : unsigned char { other = 0, blank = 1, sign = 2, digit = 4 };

// The class of every byte value: white space is space, \t, \n, \v, \f, \r.
constexpr std::array<unsigned char, 256> classes = [] {
  std::array<unsigned char, 256> c{};
  for (const unsigned char b : {' ', '\t', '\n', '\v', '\f', '\r'})
    c[b] = blank;
  c['+'] = c['-'] = sign;
  for (unsigned char b = '0'; b <= '9'; ++b)
    c[b] = digit;
  return c;
}();

inline unsigned char class_of(char c) { return classes[static_cast<unsigned char>(c)]; }

void set_empty(in_buf &in) {
  in.p = in.end = in.data;
  in.data[0] = '\0';
}

// Opens the next operand. true when there is one to read; false at the end
// of the list (eof) or when it cannot be opened (err).
bool open_next(in_buf &in) {
  const char *name = *in.files;
  if (name == nullptr) {
    in.eof = true;
    return false;
  }
  ++in.files;
  in.line = 1;
  in.last_nl = false;
  if (std::strcmp(name, "-") == 0) {
    in.fd = STDIN_FILENO;
    in.name = nullptr;
    return true;
  }
  in.name = name;
  in.fd = open(name, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0)
    in.err = errno;
  return in.fd >= 0;
}

// 1 when bytes arrived, 0 at the end of the input, -1 on failure. Files
// that end are closed and the next one is opened.
int refill(in_buf &in) {
  set_empty(in);
  if (in.eof)
    return 0;
  if (in.flush_first != nullptr && !flush(*in.flush_first))
    return -1;
  for (;;) {
    if (in.fd < 0 && !open_next(in))
      return in.eof ? 0 : -1;
    const ssize_t n = read(in.fd, in.data, in_chunk);
    if (n > 0) {
      in.end = in.data + n;
      in.data[n] = '\0';
      in.last_nl = in.end[-1] == '\n';
      return 1;
    }
    if (n == 0) {
      if (in.name != nullptr)
        close(in.fd);
      in.fd = -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((in.err = wait_ready(in.fd, POLLIN)) != 0)
        return -1;
    } else if (errno != EINTR) {
      in.err = errno;
      return -1;
    }
  }
}

// The number of leading digits in w, 8 bytes as loaded (first byte lowest)
// with '0' taken from each, so that digits are the bytes 0..9.
inline int digit_run(std::uint64_t w) {
  // 0x76 is 0x80 - 10: adding it sets bit 7 of every byte that is 10 or
  // more; the OR with w catches bytes whose bit 7 was set already. A carry
  // out of a byte that is not a digit can only spoil the bytes after it,
  // which the count does not look at.
  const std::uint64_t other_bytes = ((w + 0x7676767676767676u) | w) & 0x8080808080808080u;
  return std::countr_zero(other_bytes) / 8;  // 8 when all are digits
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

inline std::uint64_t load8(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    w = __builtin_bswap64(w);
  return w ^ 0x3030303030303030u;  // '0' from each byte
}

// The byte at in.p, after a refill when the chunk is used up: the NUL
// sentinel at the end of the input. false when the refill failed.
inline bool peek(in_buf &in, unsigned char &c) {
  if (in.p == in.end && refill(in) < 0)
    return false;
  c = static_cast<unsigned char>(*in.p);
  return true;
}

// Everything read_int does, a byte at a time and across chunks and files:
// for long numbers, numbers at the end of a chunk, and every failure.
tok read_slow(in_buf &in, token &t) {
  unsigned char c = 0;
  auto failed = [&] {
    t.file = in.name;  // the file that failed
    return tok::fail;
  };
  for (;; ++in.p) {
    if (!peek(in, c))
      return failed();
    if (in.p == in.end) {
      // A final line feed ends the last line rather than starting another.
      t.file = in.name;
      t.line = in.line - (in.last_nl && in.line > 1 ? 1 : 0);
      return tok::end;
    }
    if (classes[c] != blank)
      break;
    in.line += c == '\n';
  }

  t.file = in.name;
  t.line = in.line;
  t.len = 0;
  t.longer = false;
  // Takes the byte c into the token and moves on to the next one.
  auto take = [&] {
    if (t.len < sizeof t.text)
      t.text[t.len++] = static_cast<char>(c);
    else
      t.longer = true;
    ++in.p;
    return peek(in, c);
  };

  t.sign = classes[c] == sign ? static_cast<char>(c) : '\0';
  if (t.sign != 0 && !take())
    return failed();
  // Leading zeros leave lead at 0 however many there are; past 18
  // significant digits the value is out of range and only its start is kept.
  bool digits = false;
  t.lead = 0;
  t.cut = false;
  for (; in.p != in.end && classes[c] == digit; digits = true) {
    if (t.lead < 100'000'000'000'000'000u)
      t.lead = t.lead * 10 + (c - '0');
    else
      t.cut = true;
    if (!take())
      return failed();
  }

  if (digits && (in.p == in.end || (classes[c] & (blank | sign)) != 0)) {
    const bool neg = t.sign == '-';
    if (t.cut || t.lead > 2147483647u + (neg ? 1u : 0u))
      return tok::range;
    t.value = static_cast<std::int32_t>(neg ? 0 - t.lead : t.lead);
    return tok::num;
  }
  while (in.p != in.end && classes[c] != blank) {
    if (!take())
      return failed();
  }
  return tok::junk;
}

}  // namespace

void reader_init(in_buf &in, const char *const *files, out_buf *flush_first) {
  static const char *const standard_input[] = {"-", nullptr};
  in.fd = -1;
  in.err = 0;
  in.eof = false;
  in.last_nl = false;
  in.line = 1;
  in.name = nullptr;
  in.files = files != nullptr && *files != nullptr ? files : standard_input;
  in.flush_first = flush_first;
  set_empty(in);
}

tok read_int(in_buf &in, token &t) {
  // The common case in one pass over the chunk, without a loop over the
  // digits: white space, an optional sign, up to 15 digits from two 8-byte
  // loads, and a byte that ends the number. Anything else, a number that
  // runs into the end of the chunk included, goes to read_slow from the
  // start of the token. The loads stay inside data: a number stops at the
  // sentinel, and 16 bytes of room follow it.
  const char *p = in.p;
  unsigned char c = static_cast<unsigned char>(*p);
  while (classes[c] == blank) {
    in.line += c == '\n';
    c = static_cast<unsigned char>(*++p);
  }
  in.p = p;
  const bool neg = c == '-';
  const char *q = p + (classes[c] == sign ? 1 : 0);
  const std::uint64_t w = load8(q);
  const int k = digit_run(w);
  if (k == 0)
    return read_slow(in, t);
  std::uint64_t v = digits_value(w, k);
  if (k == 8) {
    static constexpr std::uint32_t pow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    const std::uint64_t w2 = load8(q + 8);
    const int k2 = digit_run(w2);
    if (k2 == 8)
      return read_slow(in, t);
    v = v * pow10[k2] + (k2 != 0 ? digits_value(w2, k2) : 0);
    q += 8 + k2;
  } else {
    q += k;
  }
  if ((class_of(*q) & (blank | sign)) == 0 || v > 2147483647u + (neg ? 1u : 0u))
    return read_slow(in, t);
  in.p = q;
  t.value = static_cast<std::int32_t>(neg ? 0 - v : v);
  return tok::num;
}

void give_back(const in_buf &in) {
  if (in.name == nullptr && in.fd == STDIN_FILENO && in.end != in.p)
    lseek(in.fd, -static_cast<off_t>(in.end - in.p), SEEK_CUR);
}
