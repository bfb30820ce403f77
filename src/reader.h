#pragma once

// The integer reader. Input, standard input or the named files in turn as
// one stream, is read in chunks and cut into signed decimal integers
// without library calls; white space between them is skipped and lines are
// counted within each file for diagnostics.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "writer.h"

inline constexpr std::size_t in_chunk = std::size_t{64} * 1024;

// Where the reader stands. The case loop keeps a copy in registers: in
// in_buf, every byte written to the output could change it as far as the
// compiler knows, and it would be loaded again after each one.
struct cursor {
  const char *p;       // next unread byte
  std::uint64_t line;  // of that byte, from 1 in each file
};

// Zero-filled is the state before reader_init, as for out_buf.
//
// Output must never wait on input: a case typed at a terminal, or sent by a
// program that waits for its answer, would otherwise never see its program.
// So everything produced goes out to flush_first before every read.
struct in_buf {
  int fd;                    // being read; -1 before the first file is opened
  int err;                   // errno of the open or read that failed
  bool eof;                  // every file has ended: nothing is read again
  bool last_nl;              // the last byte read from this file was a line feed
  cursor at;                 // the next unread byte
  const char *name;          // of the file being read; null for standard input
  const char *const *files;  // the operands not yet opened, up to a null
  out_buf *flush_first;      // written out before every read
  const char *end;           // *end is a NUL sentinel, so scans stop there
  char data[in_chunk + 16];  // the sentinel, and room for 16-byte loads at it
};

// Sets the reader up to read the files named in `files`, a list ended by a
// null pointer, where "-" is standard input; with none, standard input.
// Nothing is opened yet.
void reader_init(in_buf &in, const char *const *files, out_buf *flush_first);

enum class tok : unsigned char {
  num,    // an integer in range
  end,    // only white space before the end of input
  junk,   // a token that is not an integer
  range,  // an integer outside the signed 32-bit range
  fail,   // a file could not be opened or read, or the flush before failed
};

// What read_int found. Apart from value, filled in only when it is not a
// number, for the diagnostic.
struct token {
  std::int32_t value;
  const char *file;    // where the token starts, or the input ended; null: stdin
  std::uint64_t line;  // likewise
  char sign;           // range: '+', '-' or 0
  bool cut;            // range: more digits followed those in lead
  std::uint64_t lead;  // range: the first significant digits, at most 18
  std::uint8_t len;    // junk: bytes kept in text
  bool longer;         // junk: the token went on past text
  char text[24];       // junk: its first bytes
};

// Reads the next integer at `at`, which is in.at or a copy of it, and moves
// `at` past it: an optional sign and digits, ended by white space, a sign
// or the end of input. Anything else up to the next white space is one bad
// token (junk). The offending token is consumed.
inline tok read_int(in_buf &in, cursor &at, token &t);

// read_int at in.at, a byte at a time, across chunks and files: for what
// the inline path leaves, long numbers, numbers at the end of a chunk and
// every failure.
tok read_slow(in_buf &in, token &t);

// Leaves the offset of standard input, when that is what is being read and
// it can seek, just past the last byte used, for whoever reads it next.
void give_back(const in_buf &in);

// The inline path of read_int: no calls and no loop over the digits.

namespace reader_detail {

inline bool is_blank(unsigned char c) {  // space, \t \n \v \f \r
  return c == ' ' || static_cast<unsigned char>(c - '\t') < 5;
}

// 8 bytes at p, first byte lowest, with '0' taken from each: digits become
// the bytes 0..9.
inline std::uint64_t load8(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    w = __builtin_bswap64(w);
  return w ^ 0x3030303030303030u;
}

// The number of leading digits in w, as load8 gives it.
inline int digit_run(std::uint64_t w) {
  // 0x76 is 0x80 - 10: adding it sets bit 7 of every byte that is 10 or
  // more; the OR with w catches bytes whose bit 7 was set already. A carry
  // out of a byte that is not a digit can only spoil the bytes after it,
  // which the count does not look at.
  const std::uint64_t others = ((w + 0x7676767676767676u) | w) & 0x8080808080808080u;
  return std::countr_zero(others) / 8;  // 8 when all are digits
}

// The value of the first k digits of w (as load8 gives it), 1 <= k <= 8.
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

// Whether byte c ends a number: white space or a sign. Each such byte is
// below 64 and has its bit in the mask: \t \n \v \f \r (9 to 13) are
// 0x3E00, and ' ', '+', '-' are bits 32, 43 and 45. The NUL sentinel at the
// end of a chunk does not end a number.
inline bool ends_number(unsigned c) {
  constexpr std::uint64_t enders = 0x3E00u | 1ULL << ' ' | 1ULL << '+' | 1ULL << '-';
  return c < 64 && ((enders >> c) & 1) != 0;
}

inline bool is_sign(unsigned c) { return c == '+' || c == '-'; }

}  // namespace reader_detail

inline tok read_int(in_buf &in, cursor &at, token &t) {
  using namespace reader_detail;
  // White space, a sign, up to 15 digits from two 8-byte loads, and the
  // byte after them, all within the chunk; anything else goes to read_slow
  // from the start of the token. The loads stay inside data: a run of
  // digits stops at the sentinel, and 16 bytes of room follow it.
  const char *p = at.p;
  auto c = static_cast<unsigned char>(*p);
  while (is_blank(c)) {
    at.line += c == '\n';
    c = static_cast<unsigned char>(*++p);
  }
  const char *const start = p;
  auto slow = [&] {
    in.at = {start, at.line};
    const tok kind = read_slow(in, t);
    at = in.at;
    return kind;
  };
  const bool neg = c == '-';
  if (is_sign(c))
    ++p;
  const std::uint64_t w = load8(p);
  const int k = digit_run(w);
  if (k == 0)
    return slow();
  std::uint64_t v = 0;
  if (k < 8) {
    if (!ends_number(static_cast<unsigned>(w >> (8 * k) & 0xFF) ^ '0'))
      return slow();
    v = digits_value(w, k);
    p += k;
  } else {
    static constexpr std::uint32_t pow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    const std::uint64_t w2 = load8(p + 8);
    const int k2 = digit_run(w2);
    if (k2 == 8 || !ends_number(static_cast<unsigned>(w2 >> (8 * k2) & 0xFF) ^ '0'))
      return slow();
    v = std::uint64_t{digits_value(w, 8)} * pow10[k2] + (k2 != 0 ? digits_value(w2, k2) : 0);
    if (v > 2147483647u + (neg ? 1u : 0u))
      return slow();
    p += 8 + k2;
  }
  at.p = p;
  t.value = static_cast<std::int32_t>(neg ? 0 - v : v);
  return tok::num;
}
