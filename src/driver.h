#pragma once

// The case loop: counts and pairs in, the program text of a form out.

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "outcome.h"
#include "reader.h"
#include "token.h"
#include "writer.h"

// What was due where the input stopped being numbers.
enum class wanted : unsigned char { count, input, output };

// Something other than a number where one was due.
struct bad_input {
  wanted what;
  std::uint64_t case_number;  // the case it was due in
  std::int64_t pair;          // an input or output: pair `pair` of `pairs`
  std::int64_t pairs;
  token t;  // what stood there instead, and where
  void say_to(int fd) const;
};

// Where the loop tells what it finds as it goes, without ending the run:
// each finding of the check (a note that stands for `more` of its kind in
// the case says how many), their count after the text, and input left
// unread after an end marker. Each is given fd; a null function is not
// told.
struct run_sink {
  int fd = -1;
  void (*finding)(int fd, const check_state &c, const finding &f, std::uint64_t more,
                  place_in_input at, std::uint64_t case_number) = nullptr;
  void (*summary)(int fd, const check_state &c, std::uint64_t shown) = nullptr;
  void (*unread)(int fd, const unread &u, std::int32_t marker) = nullptr;
  // The findings' lines it may hold back, written out: before every read
  // that may wait, as the text is.
  void (*release)() = nullptr;
};

// What a run is given besides its buffers.
struct run_settings {
  const char *const *files = nullptr;  // the operands, as reader_init takes them
  std::size_t form = 0;                // the programs' form: its entry in forms.h
  check_state *check = nullptr;        // check each program too; null: not
  std::uint64_t max_findings = 0;      // tell at most this many lines of them; 0: all
  bool every_note = false;             // tell each note at its pair; false: one line a kind
                                       //   and case, at the first, after the case
  run_sink sink;
};

// Reads the cases through in and writes their programs to out, flushed at
// the end; out's descriptor stays open. All text produced before a failure
// is written. Output goes out before every read that may wait. How the run
// ended is written to o, out's record, by whoever met the failure: the
// reader, the writer, or the loop for bad input; a failed write goes
// before anything the input did. The loop adds the counts of findings and
// of markers that left input unread.
void run(const run_settings &s, in_buf &in, out_buf &out, outcome &o);
