#pragma once

// The case loop: counts and pairs in, blocks and trailers out, and the one
// place where what went wrong is put into words.

#include <cstddef>
#include <cstdint>

#include "reader.h"
#include "writer.h"

// Reads cases from in and writes their programs to out, then closes out.
// Returns 0 when the input ended well and everything was written;
// otherwise 1, with one line (no program name, no line feed) in msg saying
// what went wrong. Whatever was written before the failure stays written.
int run(in_buf &in, out_buf &out, char *msg, std::size_t cap);

// Writes out everything held and closes out. Returns 0, or 1 with the
// write error in msg as run puts it.
int finish(out_buf &out, char *msg, std::size_t cap);

// The pairs of a case of n are numbered 1..n, and n may be INT32_MAX: the
// number after `pair`, or 0 after the last.
constexpr std::int32_t next_pair(std::int32_t pair, std::int32_t n) {
  return pair < n ? pair + 1 : 0;
}
