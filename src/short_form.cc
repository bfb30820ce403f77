#include "short_form.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.h"

namespace {

// The text spells the machine's numbers out.
static_assert(packing_base == 1024 && start_values == 1024, "the text says NUM 1024");

// Operands 1024 * b that are 32-bit integers: -2^21 <= b < 2^21.
constexpr std::int32_t scaled_least = INT32_MIN / packing_base;
constexpr std::int32_t scaled_most = INT32_MAX / packing_base;

// The longest run whose flag one DIV gives: w / (1024 - L) is 0 or 1 for
// every w below 1024 while 1024 - L > 1023 / 2.
constexpr std::int32_t one_div_most = start_values / 2;

template <std::size_t N>
char *put(char *out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

char *put_num(char *out, std::int32_t v) {
  out = put_number(put(out, "NUM "), v);
  *out = '\n';
  return out + 1;
}

char *put_block(char *out, std::int32_t a, std::int32_t n, std::int32_t b, bool any_sign) {
  const std::int32_t end = a + n;  // at most 1024
  if (any_sign)
    out = put_num(put(out, "DUP\nNUM 1024\nMOD\n"), 2 * start_values - end);
  else
    out = put_num(put(out, "DUP\n"), start_values - end);
  out = put(out, "ADD\nNUM 1024\nMOD\n");
  if (n <= one_div_most)
    out = put(put_num(out, start_values - n), "DIV\n");
  else
    out = put(put_num(out, n), "ADD\nNUM 1024\nDIV\n");
  if (b >= scaled_least && b <= scaled_most)
    return put(put_num(out, b * static_cast<std::int32_t>(packing_base)), "MUL\nADD\n");
  return put(put_num(out, b), "MUL\nNUM 1024\nMUL\nADD\n");
}

}  // namespace

char *short_detail::write_held(short_state &s, char *out) {
  if (s.length == 0)
    return out;
  out = put_block(out, s.first, s.length, s.output, s.below != 0 || s.near != 0);
  for (std::int32_t x = s.first; x != s.first + s.length; ++x) {
    short_state::slot &t = s.slots[x];
    if (t.kase != s.kase)
      t = {s.kase, 0};
    const std::int64_t was = t.sum;
    t.sum += s.output;
    s.below += static_cast<std::uint32_t>(t.sum < 0) - static_cast<std::uint32_t>(was < 0);
    s.near += static_cast<std::uint32_t>(t.sum > short_near_most) -
              static_cast<std::uint32_t>(was > short_near_most);
  }
  s.length = 0;
  return out;
}

char *short_detail::write_trailer(const short_state &s, char *out) {
  if (s.below == 0)
    return put(out, "NUM 1024\nDIV\nEND\n\n");
  return put(out, "DUP\nNUM 1024\nMOD\nNUM 1024\nADD\nNUM 1024\nMOD\nSUB\nNUM 1024\nDIV\nEND\n\n");
}
