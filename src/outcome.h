#pragma once

// How a run ended: one record, written where a failure happens (the
// reader, the writer, the output file, the case loop) and read in one
// place, diag's report and exit_status. Its owner is the run's caller.

#include <cstdint>

#include "token.h"

enum class ending : unsigned char {
  ok,           // the input ended well and everything was written
  bad_input,    // something other than a number where one was due
  read_error,   // an input could not be opened or read, or was the output
  write_error,  // the output could not be written or closed
  output_file,  // -o FILE could not be made or put in place
};

enum class wanted : unsigned char { count, input, output };

// err when an input was refused because it is the output file.
inline constexpr int err_input_is_output = -1;

struct outfile;

struct outcome {
  ending how = ending::ok;
  int err = 0;                 // read_error, write_error, output_file: the errno
  const char *file = nullptr;  // read_error: the input, null for standard input
  const char *hint = nullptr;  // read_error: said after the reason, in parentheses

  wanted what = wanted::count;    // bad_input: what was due
  std::uint64_t case_number = 0;  // bad_input: the case it was due in
  std::int64_t pair = 0;          // bad_input, an input or output: pair `pair` of `pairs`
  std::int64_t pairs = 0;
  token t{};  // bad_input: what stood there instead, and where

  const outfile *output = nullptr;  // -o's file, which says why it failed or what it left
                                    //   behind; null: standard output

  std::uint64_t unread = 0;  // end markers that left something unread
};

// Records a failed write or close of the output. It goes before anything
// recorded earlier: text is lost, whatever else went wrong.
inline void record_write_error(outcome &o, int err) {
  o.how = ending::write_error;
  o.err = err;
}
