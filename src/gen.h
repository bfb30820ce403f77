#pragma once

// The block writer: the fixed 99-line stretch of program text for one pair,
// made in place in the caller's buffer.

#include <cstddef>
#include <cstdint>

// The longest block gen can write: the fixed text, a four-character input
// and an eleven-character output.
inline constexpr std::size_t gen_max = 494 + 4 + 11;

// Writes the 99-line block that adds b * 1024 to the packed value when its
// low part equals a, and returns the end of what it wrote. out must have
// room for gen_max bytes.
char *gen(char *out, std::int32_t a, std::int32_t b);
