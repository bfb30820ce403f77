#pragma once

// The case loop, counts and pairs in, blocks and trailers out, and the one
// place where the way a run ended is put into words.

#include <cstdint>

#include "check.h"
#include "reader.h"
#include "writer.h"

enum class ending : unsigned char {
  ok,            // the input ended well and everything was written
  bad_input,     // something other than a number where one was due
  read_error,    // a file could not be opened or read, or was the output
  write_error,   // the output could not be written or closed
  output_error,  // -o: the output file could not be made or put in place
};

enum class due : unsigned char { count, input, output };

// How a run ended, with what its diagnostic needs.
struct outcome {
  ending how = ending::ok;
  int err = 0;                 // read_error, write_error: the errno
  const char *file = nullptr;  // read_error, output_error: the file; null: standard input
  due what = due::count;       // bad_input: what was due
  std::uint64_t kase = 0;      // bad_input: the case it was due in
  std::int64_t pair = 0;       // bad_input, an input or output: pair `pair` of `pairs`
  std::int64_t pairs = 0;
  token t{};                   // bad_input: what stood there instead, and where
  std::uint64_t findings = 0;  // of the program check, when it ran
};

// Reads the cases in `files` (as reader_init takes them) through in, and
// writes their programs to out, flushed at the end; out's descriptor stays
// open. All text produced before a failure is written. Output goes out
// before every read that may wait. With check, each program is checked
// too, and each finding is written to diag as it is found.
outcome run(in_buf &in, const char *const *files, out_buf &out, check_state *check = nullptr,
            int diag = 2);

// The outcome of a write or close of the output that failed with err.
outcome write_failed(int err);

// Writes the diagnostic of o, one line, to fd (nothing when it ended well),
// and returns the exit status: 0 when it ended well with no finding, 1 when
// it ended well with findings, 2 for trouble.
int report(const outcome &o, int fd);

// Writes "stackgen: ", the formatted text and a line feed to fd in one
// write. A failure to write it is not reported: the status still tells.
// Text from outside (names, arguments) goes through printable first.
void say(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// s with every byte outside printable ASCII written as \xNN, so that a
// diagnostic stays one line and sends the terminal nothing but text. The
// result lives until the next call.
const char *printable(const char *s);
