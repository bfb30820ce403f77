#pragma once

// The program check: for each case, every way its program can end with
// something other than the listed output on a machine of signed BITS-bit
// integers whose arithmetic must not overflow and whose DIV and MOD round
// as given.
//
// Every form keeps the packed value x + 1024 * (the outputs for x added so
// far), leaves it alone in a block for another input, and computes 1024 *
// output in a block that matches (program.h). So a program can only go
// wrong where a pair's input is outside 0..1023 (it never matches), where
// an input is listed again (the outputs add up), where 1024 * output or
// the value held leaves the width (the machine faults), or where that
// value goes below zero with x > 0 in a form whose rules say that this
// depends on the rounding (for x = 0 it stays a multiple of 1024). The
// values then differ between the machines, and the check follows only the
// machines that round down, where every form stays exact.
//
// The findings are worded here, beside the rules that raise them.

#include <cstddef>
#include <cstdint>

#include "program.h"

// Wide enough for x + 1024 * (a sum of up to 2^31 outputs of 32 bits).
__extension__ typedef __int128 check_wide;

enum class finding_kind : unsigned char {
  outside,       // input outside 0..1023
  listed_again,  // the input is listed again: sum is the outputs so far
  too_wide,      // 1024 * output (product) or the value held needs more than BITS bits
  negative,      // the value held goes below zero
  count          // not a kind: how many there are
};
inline constexpr int finding_kinds = static_cast<int>(finding_kind::count);

// Each kind by name, for machines, and in words, one and many, for the
// closing count: one row a kind, in the kinds' order. A new kind adds its
// row here, its words to the manual, and its rule below.
struct finding_kind_words {
  const char *name;
  const char *one;
  const char *many;
};
inline constexpr finding_kind_words finding_kind_table[] = {
    {"outside", "input outside 0..1023", "inputs outside 0..1023"},
    {"listed-again", "input listed again", "inputs listed again"},
    {"too-wide", "value too wide", "values too wide"},
    {"below-zero", "value below zero", "values below zero"},
};
static_assert(sizeof finding_kind_table / sizeof *finding_kind_table == finding_kinds,
              "a row for every kind, and no more");

// The most findings one pair can raise: listed again, too wide, negative.
inline constexpr int check_most_per_pair = 3;

struct finding {
  check_wide value;  // too_wide, negative: 1024 * output, or the value held
  std::int64_t sum;  // the outputs for the input so far
  std::int32_t input;
  std::int32_t output;
  int bits;  // too_wide: the width value needs
  finding_kind kind;
  bool product;  // too_wide: value is 1024 * output
};

// Zero-filled is the state before check_init. Its size is fixed by the 1024
// start values; a new case costs a count, not a reset of every slot.
struct check_state {
  int bits;
  bool below_zero_matters;    // a value below zero is a finding for the form and rounding
  std::int64_t quiet_most;    // outputs 0..quiet_most raise no finding for a new input
  std::uint64_t case_number;  // the case being checked, from 1, as the case loop numbers it
  std::uint64_t found;        // findings in all
  std::uint64_t found_of[finding_kinds];
  std::uint64_t cases_found;  // cases with a finding
  std::uint64_t last_found;   // the last case with one
  struct slot {
    std::uint64_t case_number;  // the case whose outputs sum holds; another: nothing listed yet
    std::int64_t sum;
    std::uint8_t reported;  // the kinds reported for this input in this case, one bit each
  } slots[start_values];
};
static_assert(finding_kinds <= 8, "slot::reported has a bit for each kind");

// Sets the check up for programs of the form whose rules are given, on
// machines of `bits` bits (check_bits_least to check_bits_most) that round
// as `r` says.
void check_init(check_state &c, int bits, const form_rules &form, rounding r);

// Starts case n, as the case loop, the count's owner, numbers it.
inline void check_case(check_state &c, std::uint64_t n) { c.case_number = n; }

// Puts the words of f, for a diagnostic that names the pair's place and
// case before them, into `to`, cut to fit cap bytes with a NUL.
void check_words(const check_state &c, const finding &f, char *to, std::size_t cap);

namespace check_detail {
int check_slow(check_state &c, std::int32_t a, std::int32_t b, finding *out);
// A kind's bit in slot::reported.
constexpr std::uint8_t bit(finding_kind k) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k));
}
inline constexpr std::uint8_t reported_again = bit(finding_kind::listed_again);
inline constexpr std::uint8_t reported_wide = bit(finding_kind::too_wide);
}  // namespace check_detail

// Takes pair (a, b) into the case. Returns how many findings (at most
// check_most_per_pair) it put in out. At most one of each kind is raised
// for an input in a case, but one for every input outside 0..1023.
inline int check_pair(check_state &c, std::int32_t a, std::int32_t b, finding *out) {
  using namespace check_detail;
  // The common pairs: an input not yet listed, or listed again where that
  // and a sum too wide were reported, with an output whose block fits and a
  // sum that stays non-negative. Nothing new can be found there.
  if (static_cast<std::uint32_t>(a) < start_values &&
      static_cast<std::uint64_t>(b) <= static_cast<std::uint64_t>(c.quiet_most)) {
    check_state::slot &s = c.slots[a];
    if (s.case_number != c.case_number) {
      s = {c.case_number, b, 0};
      return 0;
    }
    if ((s.reported & reported_again) != 0 && s.sum >= 0 &&
        ((s.reported & reported_wide) != 0 || s.sum + b <= c.quiet_most)) {
      s.sum += b;
      return 0;
    }
  }
  return check_slow(c, a, b, out);
}
