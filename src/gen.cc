#include "gen.h"

#include <charconv>
#include <cstring>

namespace {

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

#undef STAGE

static_assert(sizeof head - 1 + sizeof body - 1 + sizeof tail - 1 + 4 + 11 == gen_max);

}  // namespace

char *gen(char *out, std::int32_t a, std::int32_t b) {
  // The program only ever starts with 0..1023, so an input outside it can
  // never match; -1 and 1024 say so while keeping (x - a)^2 small enough
  // for the 21 halving stages to reduce it to 1.
  if (a < 0)
    a = -1;
  else if (a > 1023)
    a = 1024;

  std::memcpy(out, head, sizeof head - 1);
  out += sizeof head - 1;
  out = std::to_chars(out, out + 4, a).ptr;
  std::memcpy(out, body, sizeof body - 1);
  out += sizeof body - 1;
  out = std::to_chars(out, out + 11, b).ptr;
  std::memcpy(out, tail, sizeof tail - 1);
  return out + sizeof tail - 1;
}
