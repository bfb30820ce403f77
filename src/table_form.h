#pragma once

// The table form (--form=table): each case's program made from its whole
// table at the case's end, about 1 to 2 lines a pair on a dense table
// where the short form takes 10. Nothing of a case is written before its
// end.
//
// f(x), the sum of the outputs listed for start value x (0 for none), is
// written in the shortest of these programs, each exact whichever way DIV
// and MOD round and at any width of 32 bits or more, as every value on its
// way is at or above zero and below 2^31 where it is divided, and every
// value anywhere is a 32-bit integer:
//   a line, f(x) = c + k x:   NUM k, MUL, NUM c, ADD, END (the steps that
//                             change nothing left out);
//   windows:  NUM s, MUL, NUM K, ADD makes p(x) = K + s x; then for each
//             window [a, a+L) of start values, from the top one down,
//             NUM D, MOD with D = p(a) - c: the window's values become
//             c + s j (j = x - a), as they lie in [D, 2D), while every
//             value below D (the start values still waiting, the ones
//             placed) is left as it is; then a decoder maps c + s j to
//             f(x), and END. Its codes:
//     runs:        a window holds one output; c is its code, the output
//                  less the least one, less the widths of the gaps between
//                  outputs closed below it where the range needs them (the
//                  widest first, as few as do); the decoder is NUM s, MOD
//                  where a window is longer than one, then for each gap
//                  from the lowest DUP, NUM 2^30-t, ADD, NUM 2^30, DIV,
//                  NUM G, MUL, ADD (G wide, above the value t-1), then
//                  NUM least, ADD;
//     alternating: a window holds outputs e, o, e, o, ...; with M the
//                  range of the codes and s = M (M + 1), c is e's code
//                  modulo M and o's modulo M + 1, and the decoder DUP,
//                  NUM s, DIV, NUM 2, MOD, NUM M, ADD, MOD, NUM least, ADD;
//   blocks:   the short form's blocks for each run of one nonzero sum, in
//             the order of the start values, the runs whose sums lie in
//             0..short_near_most first (short_form.h), and its trailer;
//             as in the short form, a block has the shorter first lines
//             while every sum before it is plain: the first of the others
//             too. Written where nothing else is shorter or none holds
//             the table in 32 bits. Its values are the short form's.
// Constant memory: the 1024 sums and what the plan keeps of them; work per
// case O(pairs + 1024).

#include <cstddef>
#include <cstdint>

#include "program.h"
#include "short_form.h"
#include "writer.h"

// The values the check follows are the blocks' alone, each start value's
// sum at the case's end: the windows and the line hold every value below
// 2^31 and divide nothing below zero.
inline constexpr form_rules table_rules{.exact_below_zero_any = true, .sums_at_end = true};

// What a case's program is made of.
enum class table_scheme : unsigned char { line, runs, alternating, blocks };

// One instruction of the text, for the decoder: op is one of table_ops.
struct table_op {
  std::uint8_t op;
  std::int32_t k;  // NUM's operand
};
enum : std::uint8_t { t_num, t_dup, t_swp, t_add, t_sub, t_mul, t_div, t_mod };

// The most gaps between outputs the codes of runs close: each costs the
// decoder 8 lines.
inline constexpr int table_gaps_most = 24;

// The most a decoder takes: a window's NUM s, MOD, each gap's 8 lines, the
// least output's 2, or the alternating codes' 8 and 2.
inline constexpr int table_decoder_most = 2 + 8 * table_gaps_most + 2;

struct table_plan {
  table_scheme scheme;
  std::size_t lines;  // the program's, END among them, its empty line not
  // line: f(x) = c + k x.
  std::int32_t k, c;
  // runs and alternating: p(x) = K + s x; codes of outputs, c = output -
  // least, less the width of each gap closed below it; alternating's M.
  std::int64_t s, K;
  std::int64_t least, M;
  int gaps;  // closed: from the lowest, each between outputs below and below + width + 1
  std::int64_t gap_below[table_gaps_most], gap_width[table_gaps_most];
  int bucket_shift;  // the codes' shifts by bucket of 2^bucket_shift (state's scratch); -1: by the
                     // gaps
  int windows;       // how many: start[0..windows-1], from 0 up
  const std::uint16_t *start;  // the state's runs or alternations; start[windows] is
                               //   start_values
  int decoder_n;
  table_op decoder[table_decoder_most];
};

// Buckets for finding the widest gap between outputs in one pass.
inline constexpr int table_gap_buckets = 2048;

// A bit for each start value, 64 a word.
inline constexpr int table_words = start_values / 64;

// The room for the start values taken at a sum of 0 (a power of two).
inline constexpr int table_list_most = 2 * start_values;

// Zero-filled is the state before the first case. Its size is fixed by the
// 1024 start values; a case costs what its pairs and its program do, not a
// pass over every start value.
struct table_state {
  std::uint64_t case_number;  // cases begun
  // The case's table, f: the sums of the outputs listed so far, 0 for the
  // start values not listed, and put back to 0 once written.
  std::int64_t f[start_values];
  // The pairs of the case whose start value's sum was 0 when they came, and
  // their start values, listed_at[0..listed-1] while listed is at most
  // table_list_most (the list is whole): every start value of a nonzero
  // sum is there, some more than once where a sum came back to 0.
  std::int64_t listed;
  std::uint16_t listed_at[table_list_most];
  // Where f changes: bit x of starts, f(x) != f(x-1) (x = 0 among them);
  // of turns, f(x) != f(x-2) for x >= 2.
  std::uint64_t starts[table_words];
  std::uint64_t turns[table_words];
  int runs;  // its runs of one sum: run_start[0..runs-1]
  int longest_run;
  std::uint16_t run_start[start_values + 1];          // run_start[runs] is start_values
  std::uint16_t alternation_start[start_values + 1];  // the alternating codes' windows
  // The runs of a nonzero sum, made where the blocks are tried: those in
  // 0..short_near_most, as their blocks are written, and the others, by
  // index; whether a run longer than 512 has a plain sum.
  bool long_plain;
  int plain_runs, other_runs;
  struct plain_block {
    std::uint16_t first, length;
    std::int32_t output;
  } plain_run[start_values];
  std::uint16_t other_run[start_values];
  std::int64_t scratch[2 * table_gap_buckets];
  std::uint32_t divisor[start_values];  // the windows', as they are written
  table_plan plan;                      // the program for it
  table_plan trial;                     // room for another, tried against it
};

// The most form_stop writes: nothing.
inline constexpr std::size_t table_form_most = 0;

// Sets s up for a run: nothing to do, as every case, whole or cut short,
// leaves f at 0.
inline void form_init(table_state & /*s*/) {}

inline void form_case(table_state &s) {
  ++s.case_number;
  s.listed = 0;
}

// Takes the pair into its start value's sum; an input outside 0..1023 never
// matches, and is left out. Without a branch: whether an input is new to
// its case is a coin toss in a table of random inputs.
inline void form_pair(table_state &s, std::int32_t a, std::int32_t b) {
  if (static_cast<std::uint32_t>(a) < start_values) {
    const std::int64_t n = s.listed;
    s.listed_at[n & (table_list_most - 1)] = static_cast<std::uint16_t>(a);  // kept where at 0
    s.listed = n + static_cast<std::int64_t>(s.f[a] == 0);
    s.f[a] += b;
  }
}

// The case has ended: the shortest program for its table, s.f, is chosen,
// in s.plan, for form_end to write and the check to read.
// With prove (--check), a program table_proven does not prove gives way
// to the blocks; where built to verify (debug, sanitizer and fuzz builds)
// every one is proven, and one that is not ends the process.
void form_plan(table_state &s, bool prove);

// Writes the program planned, and its empty line, to out, and puts f back
// to 0; false after a failed write.
bool form_end(table_state &s, out_buf &out);

// Puts f back to 0, for the next case.
void table_clear(table_state &s);

// The input stopped within the case: a table cut short has no program, and
// nothing of the case is written.
inline char *form_stop(table_state &s, char *out) {
  table_clear(s);
  return out;
}

// Whether the plan, as it will be written, ends with f(x) for every start
// value x on every machine of 32 bits or more, whichever way DIV and MOD
// round: its steps followed with every value, not the reasons they were
// chosen for. The blocks are the short form's, whose values the check
// follows: true.
bool table_proven(const table_state &s);
