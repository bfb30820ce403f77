#pragma once

// The integer reader. Input is read in chunks and cut into signed decimal
// integers without library calls; white space between them is skipped and
// lines are counted for diagnostics.

#include <cstddef>
#include <cstdint>

#include "writer.h"

inline constexpr std::size_t in_chunk = std::size_t{64} * 1024;

// Zero-filled is the state before reader_init, as for out_buf.
//
// Output must never wait on input: a case typed at a terminal, or sent by a
// program that waits for its answer, would otherwise never see its program.
// So everything produced goes out to flush_first before every read.
struct in_buf {
  int fd;
  int err;                  // errno of the read that failed
  bool eof;                 // once seen, never read again
  bool last_nl;             // the last byte read was a line feed
  std::uint64_t line;       // of the next unread byte, from 1
  out_buf *flush_first;     // written out before every read
  char *p;                  // next unread byte
  char *end;                // *end is a NUL sentinel, so scans stop there
  char data[in_chunk + 8];  // the sentinel, and room for 8-byte loads at it
};

// Sets the reader up for fd, before anything has been read.
void reader_init(in_buf &in, int fd, out_buf *flush_first);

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

// Reads the next integer. On junk the offending byte is left unread.
tok read_int(in_buf &in, token &t);
