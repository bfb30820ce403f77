#include "check.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

using wide = check_wide;

// The bits a signed integer needs to hold v.
int width_of(wide v) {
  int bits = 1;
  for (wide m = v < 0 ? -(v + 1) : v; m != 0; m >>= 1)
    ++bits;
  return bits;
}

constexpr std::uint8_t bit(finding_kind k) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k));
}

}  // namespace

void check_init(check_state &c, int bits) {
  c.bits = bits;
  // 1024 * b and x + 1024 * b, x < 1024, fit in `bits` exactly when
  // b < 2^(bits - 11); outputs are 32-bit.
  c.fast_most = bits - 11 >= 32 ? INT32_MAX : (std::int64_t{1} << (bits - 11)) - 1;
  c.kase = 0;
  c.outside_told = 0;
  c.found = 0;
  std::fill(std::begin(c.slots), std::end(c.slots), check_state::slot{});
}

int check_detail::check_slow(check_state &c, std::int32_t a, std::int32_t b, finding *out) {
  int n = 0;
  auto tell = [&](finding f) {
    out[n++] = f;
    ++c.found;
  };
  if (a < 0 || a > 1023) {
    if (c.outside_told != c.kase) {
      c.outside_told = c.kase;
      tell({0, 0, a, b, 0, finding_kind::never_matches, false});
    }
    return n;
  }

  check_state::slot &s = c.slots[a];
  const bool again = s.kase == c.kase;
  if (!again)
    s = {c.kase, 0, 0};
  // Tells a finding of kind k unless one was told for this input.
  auto once = [&](finding f) {
    if ((s.told & bit(f.kind)) == 0) {
      s.told |= bit(f.kind);
      tell(f);
    }
  };

  const wide most = (wide{1} << (c.bits - 1)) - 1;
  auto fits = [&](wide v) { return v >= -most - 1 && v <= most; };
  // Outputs are at most 2^31 in size and a case has fewer than 2^31
  // pairs, so the sum stays within 63 bits.
  s.sum += b;
  const wide product = wide{1024} * b;
  const wide packed = a + wide{1024} * s.sum;
  if (again)
    once({0, s.sum, a, b, 0, finding_kind::listed_again, false});
  if (!fits(product))
    once({product, s.sum, a, b, width_of(product), finding_kind::too_wide, true});
  else if (!fits(packed))
    once({packed, s.sum, a, b, width_of(packed), finding_kind::too_wide, false});
  if (packed < 0 && a > 0)
    once({packed, s.sum, a, b, 0, finding_kind::negative, false});
  return n;
}
