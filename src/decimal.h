#pragma once

// Signed 32-bit integers written in decimal as "%d" writes them, into the
// caller's buffer: the program forms' operands.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace decimal_detail {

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

}  // namespace decimal_detail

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
  using decimal_detail::eight_digits;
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

// The numbers every form writes most, -1 to 2047: the inputs (-1 and 1024
// standing for those outside 0..1023) and the short form's constants.
inline constexpr int small_least = -1;
inline constexpr int small_most = 2047;

namespace decimal_detail {

// The text of each small number, by v - small_least: its characters in the
// low four bytes, the first lowest, and their number above them, so that
// one lookup and one four-byte store write it.
inline constexpr auto small_numbers = [] {
  std::array<std::uint64_t, small_most - small_least + 1> t{};
  for (std::size_t i = 0; i != t.size(); ++i) {
    const int v = static_cast<int>(i) + small_least;
    std::uint64_t text = 0;
    std::uint64_t n = 0;
    for (int d = v < 0 ? -v : v; d > 0 || n == 0; d /= 10, ++n)  // the last digit first
      text = text << 8 | static_cast<unsigned>('0' + d % 10);
    if (v < 0)
      text = text << 8 | '-', ++n;
    t[i] = text | n << 32;
  }
  return t;
}();

}  // namespace decimal_detail

// Writes v, small_least <= v <= small_most, as put_number would, and
// returns the end; the four bytes past out are written whatever v's length.
inline char *put_small(char *out, std::int32_t v) {
  const std::uint64_t text =
      decimal_detail::small_numbers[static_cast<std::size_t>(v - small_least)];
  store4(out, static_cast<std::uint32_t>(text));
  return out + (text >> 32);
}
