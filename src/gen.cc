#include "gen.h"

#include <charconv>
#include <cstring>

namespace {

// Each halving stage maps d to (d + 1) / 2; 21 of them take every square
// from 1 to 2^21 to 1.
constexpr int halving_stages = 21;
#define STAGE "NUM 1\nADD\nNUM 2\nDIV\n"

// The block is fixed text around two numbers: copy the text, convert the
// numbers in place.
constexpr char head[] = "DUP\nNUM 1024\nMOD\nNUM ";
// clang-format off
constexpr char body[] = "\nSUB\nDUP\nMUL\n"
    STAGE STAGE STAGE STAGE STAGE STAGE STAGE
    STAGE STAGE STAGE STAGE STAGE STAGE STAGE
    STAGE STAGE STAGE STAGE STAGE STAGE STAGE
    "NUM 1\nSWP\nSUB\nNUM ";
// clang-format on
constexpr char tail[] = "\nMUL\nNUM 1024\nMUL\nADD\n";

static_assert(sizeof body - 1 == sizeof "\nSUB\nDUP\nMUL\n" - 1 +
                                     halving_stages * (sizeof STAGE - 1) +
                                     sizeof "NUM 1\nSWP\nSUB\nNUM " - 1);
#undef STAGE

// Copies N bytes as 64-byte moves, the last one overlapping. For one memcpy
// of the 451-byte body g++ 12 at -O2 and -O3 emits rep movsq, which is slow
// to start; with 64-byte moves the block writer measured 1.7x faster.
template <std::size_t N>
inline void copy_by_64(char *to, const char *from) {
  static_assert(N >= 64);
  for (std::size_t i = 0; i + 64 <= N; i += 64)
    std::memcpy(to + i, from + i, 64);
  std::memcpy(to + N - 64, from + N - 64, 64);
}

static_assert(sizeof head - 1 + sizeof body - 1 + sizeof tail - 1 + 4 + 11 == gen_max);

}  // namespace

char *gen(char *out, std::int32_t a, std::int32_t b) {
  // The program only ever starts with 0..1023, so an input outside it can
  // never match; -1 and 1024 say so while keeping (x - a)^2 small enough
  // for the halving stages to reduce it to 1.
  if (a < 0)
    a = -1;
  else if (a > 1023)
    a = 1024;

  std::memcpy(out, head, sizeof head - 1);
  out += sizeof head - 1;
  out = std::to_chars(out, out + 4, a).ptr;
  copy_by_64<sizeof body - 1>(out, body);
  out += sizeof body - 1;
  out = std::to_chars(out, out + 11, b).ptr;
  std::memcpy(out, tail, sizeof tail - 1);
  return out + sizeof tail - 1;
}
