#pragma once

// The case loop: counts and pairs in, blocks and trailers out.

#include <cstdint>

#include "check.h"
#include "reader.h"
#include "writer.h"

enum class ending : unsigned char {
  ok,           // the input ended well and everything was written
  bad_input,    // something other than a number where one was due
  read_error,   // a file could not be opened or read, or was the output
  write_error,  // the output could not be written or closed
};

enum class due : unsigned char { count, input, output };

// How a run ended, with what its diagnostic needs.
struct outcome {
  ending how = ending::ok;
  int err = 0;                 // read_error, write_error: the errno
  const char *file = nullptr;  // read_error: the file, null for standard input;
                               // write_error: -o FILE, null for standard output
  const char *hint = nullptr;  // read_error: said after the reason, in parentheses
  due what = due::count;       // bad_input: what was due
  std::uint64_t kase = 0;      // bad_input: the case it was due in
  std::int64_t pair = 0;       // bad_input, an input or output: pair `pair` of `pairs`
  std::int64_t pairs = 0;
  token t{};                   // bad_input: what stood there instead, and where
  std::uint64_t findings = 0;  // of the program check, when it ran
  std::uint64_t unread = 0;    // end markers that left something unread
};

// What a run is given besides its buffers.
struct run_settings {
  const char *const *files = nullptr;  // the operands, as reader_init takes them
  check_state *check = nullptr;        // check each program too; null: not
  std::uint64_t max_findings = 0;      // report at most this many; 0: all
  int diag = 2;                        // where findings and their count go
};

// Reads the cases through in and writes their programs to out, flushed at
// the end; out's descriptor stays open. All text produced before a failure
// is written. Output goes out before every read that may wait. Each
// finding of the check is reported as it is found, and the count of them after
// the text.
outcome run(const run_settings &s, in_buf &in, out_buf &out);

// The outcome of a write or close of the output that failed with err.
outcome write_failed(int err);
