#pragma once

// The whole of a run of stackgen, from its arguments to its exit status.

#include <span>

// Runs stackgen with argv as main receives it and returns the exit status:
// one straight sequence, open the output, run, finish it, report once.
// Standard output is closed at the end. Options are read with getopt_long:
// to run it again in one process, set optind to 0 first.
//
// Once -o has renamed its new file over FILE, the signals that end a
// process are held, and stay held when stackgen returns: FILE holds the new
// text, and the status returned must be what the process ends with, not a
// late signal. main returns it at once. A caller that goes on running
// calls stackgen_release after.
int stackgen(int argc, char **argv);

// Restores the signal mask that stackgen left held, if it did.
void stackgen_release();

// What an option's argument is, for those that offer or model the options.
enum class option_argument : unsigned char {
  none,   // a flag: no argument
  ends,   // a flag that writes its text and ends the run (--help, --version)
  count,  // a decimal count
  width,  // a width of machine in bits, check_bits_least to check_bits_most
  word,   // one of its words
  file,   // a file's name
};

// An option as the command line takes it.
struct option_info {
  const char *name;  // its long name, without its dashes
  char letter;       // its short one; 0: none
  option_argument argument;
  bool optional;           // the argument may be left out, and given only as --name=VALUE
  const char *value_name;  // the argument's name in --help (N, FILE); null: none
  std::span<const char *const> words;      // word: the words it takes
  std::span<const char *const> word_help;  // each word's lines in --help; empty: none
};

// The ith option, in --help's order, from the one list the options are
// read by; null past the last. For the completion, the checks that the
// help, the manual and the README name every one, and the fuzz target.
const option_info *stackgen_option(unsigned i);
