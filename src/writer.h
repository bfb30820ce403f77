#pragma once

// The buffered writer. Blocks are made in place in one buffer and leave it in
// whole pieces, so that output costs a few large writes rather than one call
// per line. Every write is checked and short writes are looped over; the
// first failure sticks, and nothing is written after it.

#include <cstddef>

#include "gen.h"

// The largest piece, and the pipe size asked for. See writer_init.
inline constexpr std::size_t out_piece_max = std::size_t{256} * 1024;
inline constexpr std::size_t pipe_size = std::size_t{1024} * 1024;

// Zero-filled is the state before writer_init, so that a static one costs
// the binary nothing and needs no start-up code.
struct out_buf {
  int fd;
  int err;                             // errno of the write that failed
  std::size_t piece;                   // whole pieces of this size are written out
  std::size_t len;                     // bytes held
  char data[out_piece_max + gen_max];  // a full piece, and room for one block past it
};

// Sets the writer up for fd, with pieces that suit what fd is.
void writer_init(out_buf &out, int fd);

// Writes the whole pieces held and keeps the rest; false on a failed write.
bool drain(out_buf &out);

// Writes everything held; false on a failed write.
bool flush(out_buf &out);

// Writes everything held and closes fd, whose close may be the first to
// report a failed write (NFS, quotas); false when either fails. A closed
// fd with nothing written to it is no failure.
bool close_out(out_buf &out);

// Where the next byte goes. There is room for gen_max bytes there.
// cppcheck-suppress constParameter ; the bytes it points at are written
inline char *tail(out_buf &out) { return out.data + out.len; }

// Takes the bytes made at tail(out) up to end as written, and writes out
// the whole pieces once a piece is full. false after a failed write.
inline bool commit(out_buf &out, const char *end) {
  out.len = static_cast<std::size_t>(end - out.data);
  return out.len < out.piece || drain(out);
}
