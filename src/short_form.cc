/*
 * Writes the held run's block and a case's closing lines, whose choice needs that run's sums
 * counted first.
 */
#include "short_form.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.h"

char *short_detail::write_held(short_state &s, char *out) {
  const std::int32_t first = s.first;
  const std::int32_t n = s.length;
  const std::int32_t b = s.output;
  if (n == 0)
    return out;
  // Goes before add_output: the first lines depend on the sums as earlier blocks left them.
  out = put_block(out, first, n, b, (s.below | s.near) != 0);
  for (std::int32_t x = first; x != first + n; ++x)
    add_output(s, x, b);
  s.length = 0;
  return out;
}

char *short_detail::write_trailer(const short_state &s, char *out) {
  out = s.below == 0 ? put(out, trailer_plain) : put(out, trailer_any);
  return put(out, "\n");
}
