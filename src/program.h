#pragma once

// What every program form shares: the machine's numbers, which each form
// spells out and the check reasons with, and what the check must know of
// a form to prove its programs.

#include <cstdint>

// A program is started with a value below start_values; it packs the
// outputs above it, times the packing base 2^base_bits, so that the start
// value stays in the low base_bits bits.
inline constexpr int base_bits = 10;
inline constexpr std::int64_t packing_base = std::int64_t{1} << base_bits;
inline constexpr int start_values = 1024;
static_assert(start_values <= packing_base, "every start value must fit below the outputs");

// The widths of machine a program can be checked for, in bits: every
// number read is a 32-bit integer, and the check's values fit 64.
inline constexpr int check_bits_least = 32;
inline constexpr int check_bits_most = 64;

// How the machines checked for round DIV and MOD.
enum class rounding : unsigned char {
  either,  // each of DIV and MOD rounds down or toward zero: four machines
  down,    // both round down
  zero,    // both round toward zero
};

// What a form's programs compute, as far as the check needs it. Every form
// keeps the packed value x + 1024 * (the outputs for x added so far) and
// computes 1024 * output for a pair that matches; the rest is a form's own.
// Every form is exact where DIV and MOD both round down, whatever the sign.
struct form_rules {
  // A packed value below zero leaves the program exact however DIV and MOD
  // round; where not, it is a finding unless both round down.
  bool exact_below_zero_any;
  // The program is made from the case's whole table at its end, whose
  // values are each start value's sum then: the widths are checked for
  // those (check_sum), not as the pairs come.
  bool sums_at_end = false;
};

// Each form is a state type and five functions of it, which the case loop
// calls (forms.h lists the forms); those given out write in place there
// and return the end of what they wrote:
//   form_init(s)            a run starts;
//   form_case(s)            a case starts;
//   form_pair(s, out, a, b) takes pair (a, b), writing what is due now;
//   form_end(s, out)        ends the case: what is held, then the trailer;
//   form_stop(s, out)       the input stopped within the case: what is
//                           held, so that the text covers every pair read
//                           (a form made from the whole table writes
//                           nothing: it has no program for part of one).
// A form that writes more at a case's end than one item takes the writer
// there instead: bool form_end(s, out_buf &); one that writes nothing as
// pairs come takes no place to write: form_pair(s, a, b).
// A form's header says the most any one of them writes.
