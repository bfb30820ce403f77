#pragma once

// The block form, the default program text: the fixed 99-line block for
// one pair, and the trailer that ends a case, each made in place in the
// caller's buffer.
//
// With start value x the program holds x + 1024 * (the outputs for x added
// so far). While that is not negative, every block but those for input x
// leaves it alone, and a block's own values stay below 2^22; a block for
// input x computes 1024 * output and adds it. Where the value goes negative
// with x > 0 it is no multiple of 1024, and rounding toward zero makes the
// next MOD see another start value, or the final DIV give another quotient,
// than rounding down: exact only where both round down. For x = 0 the
// value stays a multiple of 1024, exact either way.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program.h"

inline constexpr int block_lines = 99;

// The longest block gen can write: the fixed text, a four-character input
// and an eleven-character output.
inline constexpr std::size_t block_most = 494 + 4 + 11;

// Writes the 99-line block that adds b * 1024 to the packed value when its
// low part equals a, and returns the end of what it wrote. out must have
// room for block_most bytes.
char *gen(char *out, std::int32_t a, std::int32_t b);

// The case's trailer: NUM 1024, DIV, END and an empty line.
inline constexpr char gen_trailer_text[] = "NUM 1024\nDIV\nEND\n\n";

// Writes the trailer and returns the end of what it wrote. Inline: it is
// made once a case, and a case may be a single pair.
inline char *gen_trailer(char *out) {
  std::memcpy(out, gen_trailer_text, sizeof gen_trailer_text - 1);
  return out + sizeof gen_trailer_text - 1;
}

inline constexpr form_rules block_rules{.exact_below_zero_any = false};

// The block form as the case loop drives every form (program.h):
// it holds nothing, so each pair's block is written as it comes.
struct block_state {};
inline void form_init(block_state & /*form*/) {}
inline void form_case(block_state & /*form*/) {}
inline char *form_pair(block_state & /*form*/, char *out, std::int32_t a, std::int32_t b) {
  return gen(out, a, b);
}
inline char *form_end(block_state & /*form*/, char *out) { return gen_trailer(out); }
inline char *form_stop(block_state & /*form*/, char *out) { return out; }

// The most that one form_pair, form_end or form_stop writes.
inline constexpr std::size_t block_form_most =
    block_most > sizeof gen_trailer_text - 1 ? block_most : sizeof gen_trailer_text - 1;
