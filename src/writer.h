#pragma once

// The buffered writer. Text is made in place in one buffer and leaves it in
// whole pieces, so that output costs a few large writes rather than one call
// per line. Every write is checked; the first failure is recorded and
// sticks.

#include <cstddef>

#include "outcome.h"

// The largest piece: see writer_init.
inline constexpr std::size_t out_piece_max = std::size_t{256} * 1024;

// Room past a full piece for one item made in place at next_free(). The callers
// check their largest item against it where they make it.
inline constexpr std::size_t out_room = 512;

// A write or close of the output failed: text is lost. It is recorded in
// place of anything recorded earlier, whatever else went wrong.
struct write_failed {
  int err;
  const char *output;  // -o's FILE, which the new file stands for; null: standard output
  void say_to(int fd) const;
};

inline void record_write_error(outcome &o, int err) {
  record_ending(o, write_failed{err, o.output_name});
}

// Zero-filled is the state before writer_init, so that a static one costs
// the binary nothing and needs no start-up code.
struct out_buf {
  int fd;
  outcome *record;                      // where a failed write is written; once it is,
                                        //   nothing more is
  std::size_t piece;                    // whole pieces of this size are written out
  std::size_t len;                      // bytes held
  char data[out_piece_max + out_room];  // a full piece, and room for one item past it
};

// Sets the writer up for fd, with pieces that suit what fd is. A failed
// write is written to `record` as it happens, and nothing is written after
// it.
void writer_init(out_buf &out, int fd, outcome &record);

// Appends n bytes of any length, writing out whole pieces as they fill.
// false after a failed write.
bool put(out_buf &out, const char *text, std::size_t n);

// Writes everything held; false after a failed write. The descriptor is
// its opener's to close.
bool flush(out_buf &out);

// Where the next byte goes. There is room for out_room bytes there.
// cppcheck-suppress constParameter ; the bytes it points at are written
inline char *next_free(out_buf &out) { return out.data + out.len; }

namespace writer_detail {
// Writes the whole pieces held and keeps the rest.
bool drain(out_buf &out);
}  // namespace writer_detail

// Takes the bytes made at next_free(out) up to end as written, and writes out
// the whole pieces once a piece is full. false after a failed write.
inline bool commit(out_buf &out, const char *end) {
  out.len = static_cast<std::size_t>(end - out.data);
  return out.len < out.piece || writer_detail::drain(out);
}
