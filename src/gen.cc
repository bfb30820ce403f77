#include "gen.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Each halving stage maps d to (d + 1) / 2; 21 of them take every square
// from 1 to 2^21 to 1.
constexpr int halving_stages = 21;
#define STAGE "NUM 1\nADD\nNUM 2\nDIV\n"

// The block is fixed text around two numbers: copy the text, convert the
// numbers in place.
constexpr char head[] = "DUP\nNUM 1024\nMOD\nNUM ";
// clang-format off
constexpr char body[] = "\nSUB\nDUP\nMUL\n"
    STAGE STAGE STAGE STAGE STAGE STAGE STAGE
    STAGE STAGE STAGE STAGE STAGE STAGE STAGE
    STAGE STAGE STAGE STAGE STAGE STAGE STAGE
    "NUM 1\nSWP\nSUB\nNUM ";
// clang-format on
constexpr char block_end[] = "\nMUL\nNUM 1024\nMUL\nADD\n";

static_assert(sizeof body - 1 == sizeof "\nSUB\nDUP\nMUL\n" - 1 +
                                     halving_stages * (sizeof STAGE - 1) +
                                     sizeof "NUM 1\nSWP\nSUB\nNUM " - 1);
#undef STAGE

// Copies N bytes as 64-byte moves, unrolled, the last one overlapping: for
// one memcpy of the body g++ 12 emits rep movsq, which is slow to start
// (2.6 times as long a block, bench/README.md).
template <std::size_t N>
inline void copy_by_64(char *to, const char *from) {
  static_assert(N >= 64);
#pragma GCC unroll 16
  for (std::size_t i = 0; i + 64 <= N; i += 64)
    std::memcpy(to + i, from + i, 64);
  std::memcpy(to + N - 64, from + N - 64, 64);
}

// The text of every input as written, -1 to start_values, by a + 1: its
// characters in the low four bytes, the first lowest, and their number
// above them.
constexpr auto inputs = [] {
  std::array<std::uint64_t, start_values + 2> t{};
  for (std::size_t i = 0; i != t.size(); ++i) {
    const int a = static_cast<int>(i) - 1;
    std::uint64_t text = 0;
    std::uint64_t n = 0;
    for (int v = a < 0 ? 1 : a; v > 0 || n == 0; v /= 10, ++n)  // the last digit first
      text = text << 8 | static_cast<unsigned>('0' + v % 10);
    if (a < 0)
      text = text << 8 | '-', ++n;
    t[i] = text | n << 32;
  }
  return t;
}();

static_assert(sizeof head - 1 + sizeof body - 1 + sizeof block_end - 1 + 4 + 11 == block_most);

// Whether text holds "NUM n" for the number n, as the machine's numbers
// are spelled in the block and the trailer.
constexpr bool spells(const char *text, std::int64_t n) {
  char want[24] = "NUM ";
  int len = 4;
  char digits[20];
  int k = 0;
  for (std::int64_t v = n; v > 0 || k == 0; v /= 10)
    digits[k++] = static_cast<char>('0' + v % 10);
  while (k > 0)
    want[len++] = digits[--k];
  for (const char *p = text; *p != '\0'; ++p) {
    int i = 0;
    while (i < len && p[i] == want[i])
      ++i;
    if (i == len && (p[len] == '\n' || p[len] == '\0'))
      return true;
  }
  return false;
}

// The number of lines in text.
constexpr int lines_in(const char *text) {
  int n = 0;
  for (const char *p = text; *p != '\0'; ++p)
    n += *p == '\n';
  return n;
}

// The text says what the machine's numbers say: the low part taken modulo
// the packing base, the output scaled by it, the trailer dividing by it.
static_assert(spells(head, packing_base) && spells(block_end, packing_base) &&
              spells(gen_trailer_text, packing_base));
// The two numbers end their lines in head and body: the newlines counted
// are all the block's.
static_assert(lines_in(head) + lines_in(body) + lines_in(block_end) == block_lines);

// The eight decimal digits of v < 10^8, leading zeros included, as the
// values 0..9 in eight bytes, the most significant first in memory.
inline std::uint64_t eight_digits(std::uint32_t v) {
  // The first four digits in the low half, the last four in the high one.
  const std::uint64_t x = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  // x / 100 in each half: (x * 10486) >> 20 is exact below 10^4, and the
  // product of the low half stays below 2^27, clear of the high half.
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Fu;
  // Four 16-bit lanes, each a two-digit group: x / 100, then x % 100.
  const std::uint64_t groups = ((x - hundreds * 100) << 16) | hundreds;
  // z / 10 in each lane: (z * 103) >> 10 is exact below 100.
  const std::uint64_t tens = ((groups * 103) >> 10) & 0x000F000F000F000Fu;
  // Eight bytes: the tens of each group, then its units.
  return ((groups - tens * 10) << 8) | tens;
}

// Stores 8 bytes, the lowest first.
inline void store8(char *to, std::uint64_t bytes) {
  if constexpr (std::endian::native == std::endian::big)
    bytes = __builtin_bswap64(bytes);
  std::memcpy(to, &bytes, 8);
}

// Stores 4 bytes, the lowest first.
inline void store4(char *to, std::uint32_t bytes) {
  if constexpr (std::endian::native == std::endian::big)
    bytes = __builtin_bswap32(bytes);
  std::memcpy(to, &bytes, 4);
}

// Writes v in decimal ("%d") and returns the end. May write up to 7 bytes
// past the end: scratch that the caller writes over.
inline char *put_number(char *out, std::int32_t v) {
  *out = '-';
  out += v < 0 ? 1 : 0;
  const std::uint32_t u =
      v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  constexpr std::uint64_t ascii = 0x3030303030303030u;
  if (u >= 100'000'000) {                       // ten digits at most: one or two, then eight
    const std::uint32_t top = u / 100'000'000;  // 1..21
    const bool two = top >= 10;
    out[0] = static_cast<char>('0' + (two ? top / 10 : top));
    out[1] = static_cast<char>('0' + top % 10);  // written over when !two
    out += two ? 2 : 1;
    store8(out, eight_digits(u % 100'000'000) + ascii);
    return out + 8;
  }
  // The leading zero bytes are dropped by shifting them out; 0 keeps one.
  const std::uint64_t d = eight_digits(u);
  const int zeros = d == 0 ? 7 : std::countr_zero(d) / 8;
  store8(out, (d + ascii) >> (8 * zeros));
  return out + 8 - zeros;
}

}  // namespace

char *gen(char *out, std::int32_t a, std::int32_t b) {
  // The program only ever starts with 0..1023, so an input outside it can
  // never match; -1 and 1024 say so while keeping (x - a)^2 small enough
  // for the halving stages to reduce it to 1.
  const std::uint64_t in = inputs[static_cast<std::size_t>(a < 0               ? 0
                                                           : a >= start_values ? start_values + 1
                                                                               : a + 1)];
  std::memcpy(out, head, sizeof head - 1);
  out += sizeof head - 1;
  store4(out, static_cast<std::uint32_t>(in));
  out += in >> 32;
  copy_by_64<sizeof body - 1>(out, body);
  out = put_number(out + sizeof body - 1, b);
  std::memcpy(out, block_end, sizeof block_end - 1);
  return out + sizeof block_end - 1;
}
