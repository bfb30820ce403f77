#pragma once

// Signed 32-bit integers written in decimal as "%d" writes them, into the
// caller's buffer: the program forms' operands.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Stores 2 bytes, the lowest first.
inline void store2(char *to, std::uint16_t bytes) {
  if constexpr (std::endian::native == std::endian::big)
    bytes = __builtin_bswap16(bytes);
  std::memcpy(to, &bytes, 2);
}

// Stores 4 bytes, the lowest first.
inline void store4(char *to, std::uint32_t bytes) {
  if constexpr (std::endian::native == std::endian::big)
    bytes = __builtin_bswap32(bytes);
  std::memcpy(to, &bytes, 4);
}

namespace decimal_detail {

// The text of 0..99, two digits each, the first lowest; 0..9 with a
// leading zero.
inline constexpr auto two_digits = [] {
  std::array<std::uint16_t, 100> t{};
  for (unsigned v = 0; v != t.size(); ++v)
    t[v] = static_cast<std::uint16_t>(('0' + v / 10) | ('0' + v % 10) << 8);
  return t;
}();

// u / 10^8 in the top 7 bits of u * ten_8_fraction, and below them the
// rest as a fraction in 57 bits: ten_8_fraction is 2^57 / 10^8 =
// 1,441,151,880.76 rounded up, so that for u <= 2^31 the fraction is u's
// own plus less than 2^31 * 0.25 / 2^57, below 10^-8 of one. Each
// multiplication of the fraction by 100 brings the next two digits to the
// top, and as what lies below them is a multiple of 10^-8 short of the
// next, an error below 10^-8 never reaches them.
inline constexpr std::uint64_t ten_8_fraction = 1'441'151'881;
inline constexpr int fraction_bits = 57;
inline constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << fraction_bits) - 1;

// Writes top, 1..99, the digits of a number above its last eight: one digit
// or two. Returns the end; may write one byte past it.
inline char *put_top(char *out, std::uint32_t top) {
  const std::uint16_t first = two_digits[top];
  store2(out, top >= 10 ? first : static_cast<std::uint16_t>(first >> 8));
  return out + (top >= 10 ? 2 : 1);
}

// The next two digits of a fraction, and the fraction left.
inline std::uint16_t next_two(std::uint64_t &fraction) {
  fraction = (fraction & fraction_mask) * 100;
  return two_digits[fraction >> fraction_bits];
}

}  // namespace decimal_detail

// Writes u <= 2^31 in decimal and returns the end. May write up to 7 bytes
// past the end: scratch that the caller writes over.
inline char *put_unsigned(char *out, std::uint32_t u) {
  using decimal_detail::eight_digits;
  using decimal_detail::fraction_bits;
  using decimal_detail::next_two;
  using decimal_detail::two_digits;
  if (u >= 100'000'000) {  // nine or ten digits: the first one or two, then four pairs
    std::uint64_t fraction = u * decimal_detail::ten_8_fraction;
    out = decimal_detail::put_top(out, static_cast<std::uint32_t>(fraction >> fraction_bits));
    // Two pairs from the fraction, the last two from u % 10^4 beside them:
    // two short chains of steps rather than one long one. Each pair its
    // own store, so that it waits only for its own steps.
    store2(out, next_two(fraction));
    store2(out + 2, next_two(fraction));
    const std::uint32_t last = u % 10'000;
    store2(out + 4, two_digits[last / 100]);
    store2(out + 6, two_digits[last % 100]);
    return out + 8;
  }
  // The leading zero bytes are dropped by shifting them out; 0 keeps one.
  constexpr std::uint64_t ascii = 0x3030303030303030u;
  const std::uint64_t d = eight_digits(u);
  const int zeros = d == 0 ? 7 : std::countr_zero(d) / 8;
  store8(out, (d + ascii) >> (8 * zeros));
  return out + 8 - zeros;
}

// Writes v in decimal ("%d") and returns the end. May write up to 7 bytes
// past the end: scratch that the caller writes over.
inline char *put_number(char *out, std::int32_t v) {
  *out = '-';
  out += v < 0 ? 1 : 0;
  return put_unsigned(out,
                      v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v));
}

// Writes the one or two digits of u above its last eight, for 10^8 <= u
// <= 2^31, and returns the end; rest is u % 10^8. May write one byte past
// the end.
inline char *put_above_eight(char *out, std::uint32_t u, std::uint32_t &rest) {
  const std::uint32_t top = u / 100'000'000;  // 1..21
  rest = u - top * 100'000'000;
  return decimal_detail::put_top(out, top);
}

// The eight digits of a and of b, each below 10^8, leading zeros included,
// as text for store8: two numbers in the time of about one, where the
// machine has 128-bit lanes, for the table form's divisors.
struct two_texts {
  std::uint64_t a, b;
};
inline two_texts eight_digits_of_two(std::uint32_t a, std::uint32_t b) {
#ifdef __SSE2__
  // x86's own lanes, with the plain words below for every other machine.
  // NOLINTBEGIN(portability-simd-intrinsics)
  const __m128i v = _mm_set_epi64x(b, a);
  // v / 10^4 in each 64-bit lane: 0xd1b71759 is 2^45 / 10^4 rounded up,
  // 0.12 over, so that the error, v * 0.12 / 2^45, stays below 10^-4.
  const __m128i high = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi64x(0xd1b71759)), 45);
  const __m128i low = _mm_sub_epi32(v, _mm_mul_epu32(high, _mm_set1_epi64x(10'000)));
  // Four 32-bit lanes, each four digits: a's first and last, then b's.
  const __m128i x = _mm_or_si128(high, _mm_slli_epi64(low, 32));
  // x / 100 in the low 16 bits of each: (x * 5243) >> 19, with 5243 =
  // 2^19 / 100 rounded up, is exact below 43,699, so below 10^4.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi32(5243)), 3);
  const __m128i rest = _mm_sub_epi16(x, _mm_mullo_epi16(hundreds, _mm_set1_epi32(100)));
  // Eight 16-bit lanes, each two digits; y / 10: (y * 6554) >> 16, with
  // 6554 = 2^16 / 10 rounded up, is exact below 100.
  const __m128i y = _mm_or_si128(_mm_slli_epi32(rest, 16), hundreds);
  const __m128i tens = _mm_mulhi_epu16(y, _mm_set1_epi16(6554));
  const __m128i units = _mm_sub_epi16(y, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  const __m128i text =
      _mm_add_epi8(_mm_or_si128(_mm_slli_epi16(units, 8), tens), _mm_set1_epi8('0'));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(text)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)))};
  // NOLINTEND(portability-simd-intrinsics)
#else
  constexpr std::uint64_t ascii = 0x3030303030303030u;
  return {decimal_detail::eight_digits(a) + ascii, decimal_detail::eight_digits(b) + ascii};
#endif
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
