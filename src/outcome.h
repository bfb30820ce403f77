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

// Why -o FILE could not be made or put in place.
enum class outfile_fault : unsigned char {
  none,
  file,          // FILE itself (open, sync, close, rename): err says why
  directory,     // a new FILE could not be made in its folder: err says why
  links,         // FILE has more than one hard link, which a new file would split
  unwritable,    // FILE's folder may not be written: no new file can stand beside it
  sticky,        // FILE is another user's in a sticky folder: only they may replace it
  mounted,       // FILE is a mount point, which no rename replaces
  nameless,      // FILE is a regular file that no name reaches (/proc/self/fd/N)
  owners,        // a new file cannot be given FILE's owner and group: err says why
  attribute,     // a new file cannot be given one of FILE's extended attributes: err says why
  pseudo,        // FILE is on /proc or /sys, where no file can be made
  appeared,      // FILE, new at the start, was made by another meanwhile: theirs is kept
  folder_flags,  // FILE's folder is append-only or immutable: a new file there could not
                 //   be put in place or removed
  inode_flags,   // a new file cannot have one of FILE's inode flags: err says why
  no_proc,       // the sticky-folder rule cannot be decided: /proc is not mounted
};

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

  outfile_fault fault = outfile_fault::none;  // output_file: why
  std::uint64_t links = 0;                    // output_file, links: how many
  const outfile *output = nullptr;            // -o's file, whose names the words use; null:
                                              //   standard output
  int remove_err = 0;                         // errno of a failed removal of -o's new file
  int sync_err = 0;                           // errno of the folder's sync after -o's rename

  std::uint64_t findings = 0;  // of the program check, when it ran
  std::uint64_t unread = 0;    // end markers that left something unread
};

// Records a failed write or close of the output. It goes before anything
// recorded earlier: text is lost, whatever else went wrong.
inline void record_write_error(outcome &o, int err) {
  o.how = ending::write_error;
  o.err = err;
}
