#pragma once

// The program check: for each case, every way its program can end with
// something other than the listed output on a machine of signed BITS-bit
// integers whose arithmetic must not overflow and whose DIV and MOD may
// round down or toward zero.
//
// With start value x, every block but those for input x leaves the packed
// value alone, and the block's own values stay below 2^21; a block for
// input x computes 1024 * output and adds it. So a program can only go
// wrong where a pair's input is outside 0..1023 (it never matches), where
// an input is listed again (the outputs add up), where 1024 * output or
// x + 1024 * (outputs added so far) leaves the width, or where that value
// goes negative with x > 0: it is then not a multiple of 1024, and DIV and
// MOD that round toward zero give other results than rounding down. For
// x = 0 the value stays a multiple of 1024, exact either way.

#include <cstdint>

// Wide enough for x + 1024 * (a sum of up to 2^31 outputs of 32 bits).
__extension__ typedef __int128 check_wide;

inline constexpr int check_bits_least = 32;  // every number read is a 32-bit integer
inline constexpr int check_bits_most = 64;

enum class finding_kind : unsigned char {
  never_matches,  // input outside 0..1023
  listed_again,   // sum: the outputs of the input so far
  too_wide,       // value: 1024 * output (product) or the packed value; bits: its width
  negative,       // value: the packed value
};

struct finding {
  check_wide value;  // too_wide, negative
  std::int64_t sum;  // listed_again
  std::int32_t input;
  std::int32_t output;
  int bits;  // too_wide: the width value needs
  finding_kind kind;
  bool product;  // too_wide: value is 1024 * output
};

// At most one finding of each kind for an input in a case; inputs outside
// 0..1023 are told once a case, since there can be any number of them.
// Zero-filled is the state before check_init. Its size is fixed by the
// 1024 start values; a new case costs a count, not a reset of every slot.
struct check_state {
  int bits;
  std::int64_t fast_most;      // outputs 0..fast_most can raise no finding for a new input
  std::uint64_t kase;          // the case being checked, from 1
  std::uint64_t outside_told;  // the case whose outside input was told
  std::uint64_t found;         // findings in all
  struct slot {
    std::uint64_t kase;  // the case whose outputs sum holds; another: nothing listed yet
    std::int64_t sum;
    std::uint8_t told;  // the kinds told, one bit each
  } slots[1024];
};

// Sets the check up for machines of `bits` bits, check_bits_least to
// check_bits_most.
void check_init(check_state &c, int bits);

// Starts the next case.
inline void check_case(check_state &c) { ++c.kase; }

namespace check_detail {
int check_slow(check_state &c, std::int32_t a, std::int32_t b, finding *out);
}

// Takes pair (a, b) into the case. Returns how many findings (at most 3)
// it put in out.
inline int check_pair(check_state &c, std::int32_t a, std::int32_t b, finding *out) {
  // The common pair: an input not yet listed, with an output whose block
  // and packed value fit and stay non-negative.
  if (static_cast<std::uint32_t>(a) < 1024) {
    check_state::slot &s = c.slots[a];
    if (s.kase != c.kase && b >= 0 && b <= c.fast_most) {
      s = {c.kase, b, 0};
      return 0;
    }
  }
  return check_detail::check_slow(c, a, b, out);
}
