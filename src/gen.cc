#include "gen.h"

#include <cstdint>
#include <cstring>

#include "decimal.h"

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
constexpr char block_end[] = "\nMUL\nNUM 1024\nMUL\nADD\n";

static_assert(sizeof body - 1 == sizeof "\nSUB\nDUP\nMUL\n" - 1 +
                                     halving_stages * (sizeof STAGE - 1) +
                                     sizeof "NUM 1\nSWP\nSUB\nNUM " - 1);
#undef STAGE

// Copies N bytes as 64-byte moves, unrolled, the last one overlapping: for
// one memcpy of the body g++ 12 emits rep movsq, which is slow to start
// (2.6 times as long a block, bench/README.md).
template <std::size_t N>
inline void copy_by_64(char *to, const char *from) {
  static_assert(N >= 64);
#pragma GCC unroll 16
  for (std::size_t i = 0; i + 64 <= N; i += 64)
    std::memcpy(to + i, from + i, 64);
  std::memcpy(to + N - 64, from + N - 64, 64);
}

static_assert(sizeof head - 1 + sizeof body - 1 + sizeof block_end - 1 + 4 + 11 == block_most);

// Whether text holds "NUM n" for the number n, as the machine's numbers
// are spelled in the block and the trailer.
constexpr bool spells(const char *text, std::int64_t n) {
  char want[24] = "NUM ";
  int len = 4;
  char digits[20];
  int k = 0;
  for (std::int64_t v = n; v > 0 || k == 0; v /= 10)
    digits[k++] = static_cast<char>('0' + v % 10);
  while (k > 0)
    want[len++] = digits[--k];
  for (const char *p = text; *p != '\0'; ++p) {
    int i = 0;
    while (i < len && p[i] == want[i])
      ++i;
    if (i == len && (p[len] == '\n' || p[len] == '\0'))
      return true;
  }
  return false;
}

// The number of lines in text.
constexpr int lines_in(const char *text) {
  int n = 0;
  for (const char *p = text; *p != '\0'; ++p)
    n += *p == '\n';
  return n;
}

// The text says what the machine's numbers say: the low part taken modulo
// the packing base, the output scaled by it, the trailer dividing by it.
static_assert(spells(head, packing_base) && spells(block_end, packing_base) &&
              spells(gen_trailer_text, packing_base));
// The two numbers end their lines in head and body: the newlines counted
// are all the block's.
static_assert(lines_in(head) + lines_in(body) + lines_in(block_end) == block_lines);

// Inputs are written as -1 to start_values: put_small's numbers.
static_assert(small_least <= -1 && small_most >= start_values);

}  // namespace

char *gen(char *out, std::int32_t a, std::int32_t b) {
  // The program only ever starts with 0..1023, so an input outside it can
  // never match; -1 and 1024 say so while keeping (x - a)^2 small enough
  // for the halving stages to reduce it to 1.
  std::memcpy(out, head, sizeof head - 1);
  out = put_small(out + sizeof head - 1, a < 0 ? -1 : a >= start_values ? start_values : a);
  copy_by_64<sizeof body - 1>(out, body);
  out = put_number(out + sizeof body - 1, b);
  std::memcpy(out, block_end, sizeof block_end - 1);
  return out + sizeof block_end - 1;
}
