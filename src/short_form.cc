#include "short_form.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.h"

namespace {

// The text spells the machine's numbers out.
static_assert(packing_base == 1024 && start_values == 1024, "the text says NUM 1024");

constexpr std::int32_t scaled_least = short_scaled_least;
constexpr std::int32_t scaled_most = short_scaled_most;

// The longest run whose flag one DIV gives: w / (1024 - L) is 0 or 1 for
// every w below 1024 while 1024 - L > 1023 / 2.
constexpr std::int32_t one_div_most = start_values / 2;

template <std::size_t N>
char *put(char *out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

// Every operand but 1024 * b and b lies in 0..2047: put_small's numbers.
static_assert(small_least <= 0 && small_most >= 2 * start_values - 1);

char *put_block(char *out, std::int32_t a, std::int32_t n, std::int32_t b, bool any_sign) {
  const std::int32_t end = a + n;  // at most 1024
  if (any_sign)
    out = put_small(put(out, "DUP\nNUM 1024\nMOD\nNUM "), 2 * start_values - end);
  else
    out = put_small(put(out, "DUP\nNUM "), start_values - end);
  out = put(out, "\nADD\nNUM 1024\nMOD\nNUM ");
  if (n <= one_div_most)
    out = put(put_small(out, start_values - n), "\nDIV\nNUM ");
  else
    out = put(put_small(out, n), "\nADD\nNUM 1024\nDIV\nNUM ");
  if (b >= scaled_least && b <= scaled_most)
    return put(put_number(out, b * static_cast<std::int32_t>(packing_base)), "\nMUL\nADD\n");
  return put(put_number(out, b), "\nMUL\nNUM 1024\nMUL\nADD\n");
}

}  // namespace

char *short_detail::write_held(short_state &s, char *out) {
  const std::int32_t first = s.first;
  const std::int32_t n = s.length;
  const std::int32_t b = s.output;
  const std::uint64_t case_number = s.case_number;
  if (n == 0)
    return out;
  out = put_block(out, first, n, b, (s.below | s.near) != 0);
  std::uint32_t below = s.below;
  std::uint32_t near = s.near;
  for (std::int32_t x = first; x != first + n; ++x) {
    short_state::slot &t = s.slots[x];
    // A mask rather than a branch, which g++ makes of `?:` here: whether a
    // slot is new to its case is a coin toss in a table of random inputs.
    const std::int64_t was = t.sum & -static_cast<std::int64_t>(t.case_number == case_number);
    const std::int64_t sum = was + b;
    t = {case_number, sum};
    below += static_cast<std::uint32_t>(sum < 0) - static_cast<std::uint32_t>(was < 0);
    near += static_cast<std::uint32_t>(sum > short_near_most) -
            static_cast<std::uint32_t>(was > short_near_most);
  }
  s.below = below;
  s.near = near;
  s.length = 0;
  return out;
}

char *short_detail::write_trailer(const short_state &s, char *out) {
  if (s.below == 0)
    return put(out, "NUM 1024\nDIV\nEND\n\n");
  return put(out, "DUP\nNUM 1024\nMOD\nNUM 1024\nADD\nNUM 1024\nMOD\nSUB\nNUM 1024\nDIV\nEND\n\n");
}
