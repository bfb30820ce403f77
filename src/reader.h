#pragma once

// The integer reader. Input, standard input or the named files in turn as
// one stream, is read in chunks and cut into signed decimal integers
// without library calls; white space between them is skipped and lines are
// counted within each file for diagnostics.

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
  int fd;                    // being read; -1 before the first file is opened
  int err;                   // errno of the open or read that failed
  bool eof;                  // every file has ended: nothing is read again
  bool last_nl;              // the last byte read from this file was a line feed
  std::uint64_t line;        // of the next unread byte, from 1 in each file
  const char *name;          // of the file being read; null for standard input
  const char *const *files;  // the operands not yet opened, up to a null
  out_buf *flush_first;      // written out before every read
  const char *p;             // next unread byte
  const char *end;           // *end is a NUL sentinel, so scans stop there
  char data[in_chunk + 16];  // the sentinel, and room for 16-byte loads at it
};

// Sets the reader up to read the files named in `files`, a list ended by a
// null pointer, where "-" is standard input; with none, standard input.
// Nothing is opened yet.
void reader_init(in_buf &in, const char *const *files, out_buf *flush_first);

enum class tok : unsigned char {
  num,    // an integer in range
  end,    // only white space before the end of input
  junk,   // a token that is not an integer
  range,  // an integer outside the signed 32-bit range
  fail,   // a file could not be opened or read, or the flush before failed
};

// What read_int found. Apart from value, filled in only when it is not a
// number, for the diagnostic.
struct token {
  std::int32_t value;
  const char *file;    // where the token starts, or the input ended; null: stdin
  std::uint64_t line;  // likewise
  char sign;           // range: '+', '-' or 0
  bool cut;            // range: more digits followed those in lead
  std::uint64_t lead;  // range: the first significant digits, at most 18
  std::uint8_t len;    // junk: bytes kept in text
  bool longer;         // junk: the token went on past text
  char text[24];       // junk: its first bytes
};

// Reads the next integer: an optional sign and digits, ended by white
// space, a sign or the end of input. Anything else up to the next white
// space is one bad token (junk). The offending token is consumed.
tok read_int(in_buf &in, token &t);

// Leaves the offset of standard input, when that is what is being read and
// it can seek, just past the last byte used, for whoever reads it next.
void give_back(const in_buf &in);
