#pragma once

// The integer reader. Input, standard input or the named files in turn as
// one stream, is read in chunks and cut into signed decimal integers
// without library calls; white space between them is skipped and lines are
// counted within each file for diagnostics.
//
// The position is the caller's: every read takes a cursor and hands back
// the one past what it used. Kept in the caller's registers, it is not
// reloaded after every block the caller writes (bench/README.md).

#include <cstddef>
#include <cstdint>

#include "outcome.h"
#include "token.h"

// An input could not be opened or read, or was the output.
struct read_error {
  int err;           // the errno; err_input_is_output: it was refused as the output
  const char *file;  // the input; null: standard input
  const char *hint;  // said after the reason, in parentheses; null: none
  void say_to(int fd) const;
};

// read_error's err where an input was refused because it is the output file.
inline constexpr int err_input_is_output = -1;

inline constexpr std::size_t in_chunk = std::size_t{64} * 1024;

struct cursor {
  const char *p;       // next unread byte
  std::uint64_t line;  // of that byte, from 1 in each file
};

// Called before every read(2), which may wait for input; a false return
// fails the read, and the hook has recorded why. Output must never wait on
// input: a case typed at a terminal, or sent by a program that waits for
// its answer, would otherwise never see its program, so the caller writes
// out here.
using before_read_fn = bool (*)(void *ctx);

// Zero-filled is the state before reader_init.
struct in_buf {
  // The operands.
  const char *const *files;  // those not yet opened, up to a null
  bool eof;                  // every one has ended: nothing is read again
  int output_fd;             // an input that would read what is written here is refused
  outcome *record;           // where a failure to open or read an input is written

  // The file being read.
  struct {
    int fd;            // -1 before the first is opened, and between two
    const char *name;  // null: standard input
    bool got;          // it has given a byte
    bool last_nl;      // the last byte it gave was a line feed
    bool fresh;        // the chunk is its first: a token that ends at the
                       //   chunk's start ended in an earlier file
    bool regular;      // a regular file: what follows its marker can be looked at
  } now;

  // The last byte read from the files already left: where the input ended
  // when the files after them are empty, and where a token ended that
  // ended a file. The line of a file's last byte is that of the line feed
  // itself where it ends with one: a final line feed ends its line rather
  // than starting another.
  struct {
    bool any;  // an earlier file gave a byte
    place_in_input at;
  } before;

  // What a pipe gave past an end marker, which it cannot take back: a later
  // "-" reads it first, as it would reread it where standard input can seek.
  struct {
    std::size_t len;
    char data[in_chunk];
  } kept;

  before_read_fn before_read;  // may be null
  void *ctx;                   // for before_read
  const char *end;             // *end is a NUL sentinel, so scans stop there
  char data[in_chunk + 1];     // and the sentinel
};

// Sets the reader up to read the files named in `files`, a list ended by a
// null pointer, where "-" is standard input; with none, standard input.
// Nothing is opened yet. An input is refused (err_input_is_output) when it
// is output_fd's own pipe or FIFO, or output_fd's regular file read from
// before its end once all output so far is written: reading it would read
// what stackgen writes. A failure to open or read an input is written to
// `record` as it happens. Returns the cursor at the start.
cursor reader_init(in_buf &in, const char *const *files, int output_fd, before_read_fn before_read,
                   void *ctx, outcome &record);

// Reads the next integer at `at` into t and returns the cursor past it: an
// optional sign and digits, ended by white space, a sign or the end of
// input. Anything else up to the next white space is one bad token (junk),
// consumed.
inline cursor read_int(in_buf &in, cursor at, token &t);

// read_int a byte at a time, across chunks and files: for what the inline
// path leaves, long numbers, numbers at the end of a chunk and every
// failure.
cursor read_slow(in_buf &in, cursor at, token &t);

// Ends the file that held the end marker just read, up to `at`: standard
// input that can seek is left just past the marker, for whoever reads it
// next, and the rest of a named file is not used. Reading goes on with
// the next operand, from its start; a later "-" starts past the marker
// also where standard input cannot seek. u says whether anything but white
// space was left in a named regular file, looked at up to its first such
// byte. Nothing else is looked past: a pipe, FIFO, socket or terminal
// would give what another reader may want, or make the run wait, and
// what it gave past the marker that no later "-" uses is dropped. false
// when there is no next operand, or when looking past failed to read
// (the record says so): the input has ended.
bool end_file(in_buf &in, cursor &at, unread &u);

// Closes the operand being read, if the reader opened it: a run that
// stops early leaves none open.
void reader_done(in_buf &in);

// Where the token just read, up to `at`, ended. A number that ends a file
// is only known to end once the next file is read, so the reader may have
// moved on.
place_in_input token_end(const in_buf &in, cursor at);

// The inline path of read_int.

namespace reader_detail {

// Two compares rather than a table of byte classes, which measured slower.
inline bool is_blank(unsigned char c) {  // space, \t \n \v \f \r
  return c == ' ' || static_cast<unsigned char>(c - '\t') < 5;
}

inline bool is_sign(unsigned char c) { return c == '+' || c == '-'; }

// Whether digits of value v, after a minus sign when neg, fit in 32 bits.
inline bool in_range(std::uint64_t v, bool neg) { return v <= 2147483647u + (neg ? 1u : 0u); }

}  // namespace reader_detail

inline cursor read_int(in_buf &in, cursor at, token &t) {
  using namespace reader_detail;
  // White space, an optional sign, at most 10 digits and a byte that ends
  // them, all within the chunk: the sentinel stops every scan at its end.
  // Anything else goes to read_slow from the start of the token. A plain
  // loop over the digits, because its well-predicted branches let the next
  // number's address be known at once (bench/README.md).
  const char *p = at.p;
  auto c = static_cast<unsigned char>(*p);
  while (is_blank(c)) {
    at.line += c == '\n';
    c = static_cast<unsigned char>(*++p);
  }
  const char *const start = p;
  const bool neg = c == '-';
  if (is_sign(c))
    ++p;
  // Counted with 64-bit digits and a stop at 11, too many anyway.
  std::uint64_t v = 0;
  std::uint64_t n = 0;
  for (std::uint64_t d; n < 11 && (d = static_cast<unsigned char>(p[n]) - std::uint64_t{'0'}) < 10;
       ++n)
    v = v * 10 + d;
  const char *const q = p + n;
  c = static_cast<unsigned char>(*q);
  // One to nine digits always fit, so only ten are compared with the limit.
  if (!(is_blank(c) || is_sign(c)) || !(n - 1 < 9 || (n == 10 && in_range(v, neg))))
    return read_slow(in, {start, at.line}, t);
  t.kind = tok::num;
  t.value = static_cast<std::int32_t>(neg ? 0 - v : v);
  return {q, at.line};
}
