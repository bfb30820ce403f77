#pragma once

// The program text: the fixed 99-line block for one pair, and the trailer
// that ends a case, each made in place in the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

// The machine's numbers, which the text below spells out and the check
// reasons with. A program is started with a value below start_values; it
// packs the outputs above it, times the packing base 2^base_bits, so that
// the start value stays in the low base_bits bits.
inline constexpr int base_bits = 10;
inline constexpr std::int64_t packing_base = std::int64_t{1} << base_bits;
inline constexpr int start_values = 1024;
inline constexpr int block_lines = 99;
static_assert(start_values <= packing_base, "every start value must fit below the outputs");

// The widths of machine a program can be checked for, in bits: every
// number read is a 32-bit integer, and the check's values fit 64.
inline constexpr int check_bits_least = 32;
inline constexpr int check_bits_most = 64;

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

// The most that gen or gen_trailer writes: the room a caller must have.
inline constexpr std::size_t item_most =
    block_most > sizeof gen_trailer_text - 1 ? block_most : sizeof gen_trailer_text - 1;
