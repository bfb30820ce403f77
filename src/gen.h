#pragma once

// The program text: the fixed 99-line block for one pair, and the trailer
// that ends a case, each made in place in the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

// The longest block gen can write: the fixed text, a four-character input
// and an eleven-character output.
inline constexpr std::size_t gen_max = 494 + 4 + 11;

// Writes the 99-line block that adds b * 1024 to the packed value when its
// low part equals a, and returns the end of what it wrote. out must have
// room for gen_max bytes.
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
inline constexpr std::size_t gen_most =
    gen_max > sizeof gen_trailer_text - 1 ? gen_max : sizeof gen_trailer_text - 1;
