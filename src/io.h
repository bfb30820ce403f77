#pragma once

#include <cstddef>
#include <cstdint>

#include "gen.h"

// Output leaves in pieces of a fixed size, out_max bytes or the capacity of
// the pipe it goes into: few, large writes.
inline constexpr std::size_t out_max = std::size_t{128} * 1024;
inline constexpr std::size_t in_chunk = std::size_t{64} * 1024;

struct out_buf {
  int fd = 1;
  int err = 0;  // errno of the write that failed; nothing is written after it
  std::size_t piece = out_max;
  std::size_t len = 0;
  // Room for one block past a full piece. Zeroed so that the process holds
  // its whole footprint from the start, however little it then writes.
  char data[out_max + gen_max] = {};
};

// Sets the piece size for what out.fd is.
void fit_pieces(out_buf &out);
// Writes the whole pieces held and keeps the rest; false on a failed write.
bool drain(out_buf &out);
// Writes everything held; false on a failed write.
bool flush(out_buf &out);

struct in_buf {
  in_buf() = default;
  in_buf(const in_buf &) = delete;  // p and end point into data
  in_buf &operator=(const in_buf &) = delete;

  int fd = 0;
  int err = 0;           // errno of the read that failed
  bool eof = false;      // once seen, never read again
  bool last_nl = false;  // the last byte read was a line feed
  std::uint64_t line = 1;
  out_buf *pending = nullptr;    // flushed before every read: nothing waits on input
  char *p = data;                // next unread byte
  char *end = data;              // *end is a NUL sentinel, so scans stop there
  char data[in_chunk + 8] = {};  // the sentinel and room for 8-byte loads at it
};

enum class tok : unsigned char {
  num,    // an integer in range
  end,    // only white space before the end of input
  junk,   // not an integer: a byte that cannot start one, or a bare sign
  range,  // an integer outside the signed 32-bit range
  fail,   // a read or the flush before it failed
};

// What read_int found; sign and digits are kept for diagnostics.
struct token {
  std::int32_t value = 0;
  char sign = 0;           // '+', '-' or 0
  std::uint64_t lead = 0;  // the first significant digits, at most 18
  bool cut = false;        // more digits followed those in lead
};

tok read_int(in_buf &in, token &t);
