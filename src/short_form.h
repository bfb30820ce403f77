#pragma once

// The short form (--short): 10 to 16 lines for a pair, or for a run of
// pairs with consecutive inputs and one output, where the block form takes
// 99 a pair; exact for every sign of the outputs, whichever way DIV and MOD
// round, wherever the packed values fit the machine.
//
// A block for inputs a..a+L-1 (L >= 1) and output b finds the low part x
// of the packed value v, turns it into w = (x - a - L) mod 1024, which is
// 1024 - L or more exactly for x in the run, and adds flag * 1024 * b:
//   while every value of the case is at or above zero and below the 32-bit
//   width less 2047 (every start value's sum 0..near_most):
//     DUP, NUM 1024-a-L, ADD, NUM 1024, MOD            w, as v + 1024-a-L >= 0
//   otherwise:
//     DUP, NUM 1024, MOD, NUM 2048-a-L, ADD, NUM 1024, MOD
//                       v MOD 1024 is x or x - 1024 by the rounding; adding
//                       2048-a-L >= 1024 makes it positive first
//   then the flag: L <= 512: NUM 1024-L, DIV       (w < 2 * (1024 - L))
//                  L > 512:  NUM L, ADD, NUM 1024, DIV
//   then: NUM 1024*b, MUL, ADD; where 1024 * b is no 32-bit operand,
//         NUM b, MUL, NUM 1024, MUL, ADD.
// The trailer is NUM 1024, DIV, END where no start value's sum is below zero
// at the case's end; otherwise DUP, NUM 1024, MOD, NUM 1024, ADD, NUM 1024,
// MOD, SUB, NUM 1024, DIV, END, which takes x off exactly at any rounding.
// Every value on the way is a packed value, 1024 * b, or below 2^12 in
// size: what can leave a width is what the block form computes too.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.h"
#include "program.h"

inline constexpr form_rules short_rules{.exact_below_zero_any = true};

// The largest sum of one start value's outputs that leaves the shorter
// first lines exact on a 32-bit machine: x + 1024 * sum + 1023 must fit.
inline constexpr std::int64_t short_near_most = (INT32_MAX - 2 * (start_values - 1)) / packing_base;

// Zero-filled is the state before the first case. Its size is fixed by the
// 1024 start values; a new case costs a count, not a reset of every slot.
struct short_state {
  std::uint64_t case_number;  // cases begun: stamps the slots of the one being written
  // The run held: inputs first..first+length-1, each with output `output`;
  // none where length is 0.
  std::int32_t first;
  std::int32_t length;
  std::int32_t output;
  // Start values whose sum of outputs so far is below zero, and above
  // short_near_most: where either is not 0 the longer first lines serve.
  std::uint32_t below;
  std::uint32_t near;
  struct slot {
    std::uint64_t case_number;  // the case whose outputs sum holds; another: none yet
    std::int64_t sum;
  } slots[start_values];
};

// Sets s up for a run. Its sums are not cleared: the case stamps go on
// rising from run to run, so that no sum of an earlier run counts for a
// case of this one, and a run touches only the slots it uses.
inline void form_init(short_state &s) {
  s.length = 0;
  s.below = 0;
  s.near = 0;
}

// The most that one form_pair, form_end or form_stop writes: a block of 16
// lines of at most 16 bytes (the longer first lines, a run longer than 512,
// 1024 * b split), and the longer trailer.
inline constexpr std::size_t short_form_most = 16 * 16 + 64;

// Operands 1024 * b that are 32-bit integers: -2^21 <= b < 2^21.
inline constexpr std::int32_t short_scaled_least = INT32_MIN / packing_base;
inline constexpr std::int32_t short_scaled_most = INT32_MAX / packing_base;

namespace short_detail {

// The text spells the machine's numbers out.
static_assert(packing_base == 1024 && start_values == 1024, "the text says NUM 1024");

// The longest run whose flag one DIV gives: w / (1024 - L) is 0 or 1 for
// every w below 1024 while 1024 - L > 1023 / 2.
inline constexpr std::int32_t one_div_most = start_values / 2;

template <std::size_t N>
char *put(char *out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

// Every operand but 1024 * b and b lies in 0..2047: put_small's numbers.
static_assert(small_least <= 0 && small_most >= 2 * start_values - 1);

// The block for inputs a..a+n-1 and output b, the longer first lines where
// any_sign. Always inline: in the table form's loop of blocks a call took
// 4% of the headline's time.
[[gnu::always_inline]] inline char *put_block(char *out, std::int32_t a, std::int32_t n,
                                              std::int32_t b, bool any_sign) {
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
  if (b >= short_scaled_least && b <= short_scaled_most)
    return put(put_number(out, b * static_cast<std::int32_t>(packing_base)), "\nMUL\nADD\n");
  return put(put_number(out, b), "\nMUL\nNUM 1024\nMUL\nADD\n");
}

// Adds b to start value x's sum in the case, and keeps the counts of sums
// below zero and past short_near_most.
inline void add_output(short_state &s, std::int32_t x, std::int32_t b) {
  short_state::slot &t = s.slots[x];
  // A mask rather than a branch, which g++ makes of `?:` here: whether a
  // slot is new to its case is a coin toss in a table of random inputs.
  const std::int64_t was = t.sum & -static_cast<std::int64_t>(t.case_number == s.case_number);
  const std::int64_t sum = was + b;
  t = {s.case_number, sum};
  // The counts change only where a sum leaves 0..short_near_most or comes
  // back: seldom, so they are written only then.
  constexpr auto in_range = [](std::int64_t v) {
    return static_cast<std::uint64_t>(v) <= std::uint64_t{short_near_most};
  };
  if (!in_range(sum) || !in_range(was)) {
    s.below += static_cast<std::uint32_t>(sum < 0) - static_cast<std::uint32_t>(was < 0);
    s.near += static_cast<std::uint32_t>(sum > short_near_most) -
              static_cast<std::uint32_t>(was > short_near_most);
  }
}

// The trailers, the empty line not among them: where no start value's sum
// is below zero, and where one is.
inline constexpr char trailer_plain[] = "NUM 1024\nDIV\nEND\n";
inline constexpr char trailer_any[] =
    "DUP\nNUM 1024\nMOD\nNUM 1024\nADD\nNUM 1024\nMOD\nSUB\nNUM 1024\nDIV\nEND\n";

// Writes the run held, if any, and takes its outputs into the sums.
char *write_held(short_state &s, char *out);
char *write_trailer(const short_state &s, char *out);

// write_held for the block most tables are made of, inline: one pair held.
// Returns null for a run.
inline char *write_one(short_state &s, char *out) {
  if (s.length != 1)
    return nullptr;
  out = put_block(out, s.first, 1, s.output, (s.below | s.near) != 0);
  add_output(s, s.first, s.output);
  s.length = 0;
  return out;
}

}  // namespace short_detail

inline void form_case(short_state &s) {
  ++s.case_number;
  s.length = 0;
  s.below = 0;
  s.near = 0;
}

// A pair that can change no result (an input outside 0..1023 never
// matches; an output of 0 adds nothing) writes nothing and leaves the run
// held as it is. One that goes on from the run held joins it.
inline char *form_pair(short_state &s, char *out, std::int32_t a, std::int32_t b) {
  if (static_cast<std::uint32_t>(a) >= start_values || b == 0)
    return out;
  if (s.length != 0 && b == s.output && a == s.first + s.length) {
    ++s.length;
    return out;
  }
  if (s.length != 0) {
    char *const end = short_detail::write_one(s, out);
    out = end != nullptr ? end : short_detail::write_held(s, out);
  }
  s.first = a;
  s.length = 1;
  s.output = b;
  return out;
}

inline char *form_end(short_state &s, char *out) {
  return short_detail::write_trailer(s, short_detail::write_held(s, out));
}

inline char *form_stop(short_state &s, char *out) { return short_detail::write_held(s, out); }
