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

#include <cstddef>
#include <cstdint>
#include <span>

#include "program.h"

// Wide enough for x + 1024 * (a sum of up to 2^31 outputs of 32 bits).
__extension__ typedef __int128 check_wide;

// A kind of finding: its name, for machines, and its words, one and many,
// for the closing count; and whether it is a note, which says something of
// the table (its sums, its inputs that never match) rather than of a
// program that goes wrong. The kinds, their order and the rules that raise
// them are check.cc's alone: a new kind is a row there, its rule and its
// words, and its words in the manual.
struct finding_kind_words {
  const char *name;
  const char *one;
  const char *many;
  bool note;
};

// The kinds, in the order the closing count lists them.
std::span<const finding_kind_words> finding_kinds();

// Room for the kinds: slot::reported has a bit for each.
inline constexpr int finding_kinds_most = 8;

// The most findings one pair can raise: one of each kind.
inline constexpr int check_most_per_pair = finding_kinds_most;

struct finding {
  check_wide value;  // 1024 * output, or the value held, where the kind says
  std::int64_t sum;  // the outputs for the input so far
  std::int32_t input;
  std::int32_t output;
  int bits;           // the width value needs, where the kind says
  std::uint8_t kind;  // its place in finding_kinds()
  bool product;       // value is 1024 * output
};

// Zero-filled is the state before check_init. Its size is fixed by the 1024
// start values; a new case costs a count, not a reset of every slot.
struct check_state {
  int bits;
  bool sums_at_end;           // the widths are checked for the sums at the case's end
  bool below_zero_matters;    // a value below zero is a finding for the form and rounding
  std::int64_t quiet_most;    // outputs 0..quiet_most raise no finding for a new input
  std::uint64_t case_number;  // the case being checked, from 1, as the case loop numbers it
  std::uint64_t found;        // findings in all
  std::uint64_t found_of[finding_kinds_most];  // by place in finding_kinds()
  std::uint64_t cases_found;                   // cases with a finding
  std::uint64_t last_found;                    // the last case with one
  struct slot {
    std::uint64_t case_number;  // the case whose outputs sum holds; another: nothing listed yet
    std::int64_t sum;
    std::uint8_t reported;  // the kinds reported for this input in this case, one bit each
  } slots[start_values];
};

// Sets the check up for programs of the form whose rules are given, on
// machines of `bits` bits (check_bits_least to check_bits_most) that round
// as `r` says.
void check_init(check_state &c, int bits, const form_rules &form, rounding r);

// Starts case n, as the case loop, the count's owner, numbers it.
inline void check_case(check_state &c, std::uint64_t n) { c.case_number = n; }

// Puts the words of f, for a diagnostic that names the pair's place and
// case before them, into `to`, cut to fit cap bytes with a NUL. A note that
// stands for `more` others of its kind in the case says so.
void check_words(const check_state &c, const finding &f, std::uint64_t more, char *to,
                 std::size_t cap);

// The findings so far that are not notes: ways a program goes wrong.
std::uint64_t check_faults(const check_state &c);

// For a form whose values are the sums at the case's end (sums_at_end):
// checks the width of start value x's sum there. How many findings (0 or
// 1) it put in out.
int check_sum(check_state &c, std::int32_t x, std::int64_t sum, finding *out);

// Takes pair (a, b) into the case. Returns how many findings (at most
// check_most_per_pair) it put in out. At most one of each kind is raised
// for an input in a case, but one for every input outside 0..1023.
int check_pair(check_state &c, std::int32_t a, std::int32_t b, finding *out);
