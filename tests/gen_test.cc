// The block writer on its own, against the block as the README gives it,
// for every number length and sign and the 32-bit extremes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "decimal.h"
#include "gen.h"
#include "program_text.h"

namespace {

std::string written(std::int32_t a, std::int32_t b) {
  char buf[block_most + 64];
  const char *end = gen(buf, a, b);
  return {buf, static_cast<std::size_t>(end - buf)};
}

TEST(gen, writes_every_number_in_full_and_plain) {
  std::vector<std::int64_t> values = {0, INT_MAX, INT_MIN, INT_MIN + 1};
  for (std::int64_t p = 1; p <= 1'000'000'000; p *= 10) {
    for (const std::int64_t v : {p - 1, p, p + 1, 2 * p, 9 * p + p - 1})
      values.insert(values.end(), {v, -v});
  }
  // Nine and ten digits are made from a fraction whose error grows with the
  // number and is greatest where the last eight digits are nines.
  for (std::int64_t top = 1; top <= 21; ++top) {
    for (const std::int64_t low : {0, 1, 9'999'999, 10'000'000, 50'000'000, 99'999'998, 99'999'999})
      values.insert(values.end(), {top * 100'000'000 + low, -(top * 100'000'000 + low)});
  }
  for (const std::int64_t b : values) {
    if (b < INT_MIN || b > INT_MAX)
      continue;
    SCOPED_TRACE(b);
    const std::int64_t a = b % 2000;  // inputs are written as -1..1024
    const std::int64_t shown = a < 0 ? -1 : (a > 1023 ? 1024 : a);
    ASSERT_EQ(written(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)), block(shown, b));
  }
}

// Two numbers' last eight digits made at once, each as one number's own:
// every value below 10^8, beside another, against the eight digits of one.
TEST(gen, eight_digits_of_two_numbers_are_each_ones_own) {
  constexpr std::uint64_t ascii = 0x3030303030303030u;
  std::uint32_t wrong = 0;
  for (std::uint32_t v = 0; v != 100'000'000; ++v) {
    const std::uint32_t w = 99'999'999 - v;
    const two_texts t = eight_digits_of_two(v, w);
    wrong += t.a != decimal_detail::eight_digits(v) + ascii ||
             t.b != decimal_detail::eight_digits(w) + ascii;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(gen, every_input_from_minus_2000_to_2000) {
  for (std::int32_t a = -2000; a <= 2000; ++a) {
    SCOPED_TRACE(a);
    ASSERT_EQ(written(a, a * 997), block(a < 0 ? -1 : (a > 1023 ? 1024 : a), a * 997));
  }
}

}  // namespace
